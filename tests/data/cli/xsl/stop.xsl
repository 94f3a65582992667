<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:template match="/">
    <xsl:if test="not(//item)">
      <xsl:message terminate="yes">no items in <xsl:value-of select="name(*)"/></xsl:message>
    </xsl:if>
    <xsl:value-of select="count(//item)"/>
    <xsl:text> items&#10;</xsl:text>
  </xsl:template>
</xsl:stylesheet>
