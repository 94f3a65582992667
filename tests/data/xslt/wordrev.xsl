<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <!-- reverses the words of each line with a recursive named template -->
  <xsl:template match="/">
    <out><xsl:for-each select="//line">
      <line><xsl:call-template name="reverse"><xsl:with-param name="s" select="normalize-space(.)"/></xsl:call-template></line>
    </xsl:for-each></out>
  </xsl:template>
  <xsl:template name="reverse">
    <xsl:param name="s"/>
    <xsl:choose>
      <xsl:when test="contains($s, ' ')">
        <xsl:call-template name="reverse"><xsl:with-param name="s" select="substring-after($s, ' ')"/></xsl:call-template>
        <xsl:text> </xsl:text><xsl:value-of select="substring-before($s, ' ')"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
