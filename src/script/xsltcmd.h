/*
 * xsltcmd.h --
 *
 *	The XSLT binding: the xslt method of documents and nodes, toXSLTcmd
 *	and the stylesheet commands it makes, and the record of documents that
 *	running transformations use (which may not be edited meanwhile).
 */

#ifndef SYLV_XSLTCMD_H
#define SYLV_XSLTCMD_H

#include "script/tcldom.h"

/* Rows of the method tables. */
TCLDOM_METHOD(tcldom_m_xslt);
TCLDOM_METHOD(tcldom_dm_toXSLTcmd);

/* 1 when a running transformation uses doc (as source, stylesheet or
 * loaded document): edits of it are refused until the run ends. */
int tcldom_documentInUse(domDocument *doc);

/* The message of a refused edit. */
#define TCLDOM_IN_USE_MSG \
    "the document is used by a running XSLT transformation and cannot be changed now"

#endif /* SYLV_XSLTCMD_H */
