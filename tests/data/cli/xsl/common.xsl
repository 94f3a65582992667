<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:param name="unit" select="'pcs'"/>
  <xsl:template match="item">
    <line order="{../@id}" qty="{@qty} {$unit}"><xsl:value-of select="."/></line>
  </xsl:template>
</xsl:stylesheet>
