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

/* The methods (the rows tcldom_m_xslt and tcldom_dm_toXSLTcmd of the
 * method tables forward here through the engine table). */
TCLDOM_METHOD(tcldom_xsltMethod);
TCLDOM_METHOD(tcldom_toXSLTcmdMethod);

/* 1 when a running transformation uses doc (as source, stylesheet or
 * loaded document): edits of it are refused until the run ends.  With
 * doc null: 1 while any transformation runs. */
int tcldom_documentInUse(domDocument *doc);

#endif /* SYLV_XSLTCMD_H */
