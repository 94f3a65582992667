<?xml version="1.0"?>
<!-- Lines of the items with at least $min pieces, under a title. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common.xsl"/>
  <xsl:output indent="yes"/>
  <xsl:param name="title" select="'Orders'"/>
  <xsl:param name="min" select="0"/>
  <xsl:template match="/">
    <xsl:message>orders: <xsl:value-of select="count(//order)"/></xsl:message>
    <report title="{$title}" min="{$min}">
      <xsl:apply-templates select="//item[@qty &gt;= $min]"/>
      <xsl:copy-of select="//note"/>
    </report>
  </xsl:template>
</xsl:stylesheet>
