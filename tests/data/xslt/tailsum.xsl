<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <!-- sums a node-set by tail recursion, and replaces a string -->
  <xsl:template match="/">
    <r>
      <sum><xsl:call-template name="sum"><xsl:with-param name="nodes" select="//n"/></xsl:call-template></sum>
      <rep><xsl:call-template name="replace"><xsl:with-param name="s" select="string(//t)"/><xsl:with-param name="from" select="'ab'"/><xsl:with-param name="to" select="'X'"/></xsl:call-template></rep>
    </r>
  </xsl:template>
  <xsl:template name="sum">
    <xsl:param name="nodes"/><xsl:param name="acc" select="0"/>
    <xsl:choose>
      <xsl:when test="$nodes"><xsl:call-template name="sum"><xsl:with-param name="nodes" select="$nodes[position() > 1]"/><xsl:with-param name="acc" select="$acc + $nodes[1]"/></xsl:call-template></xsl:when>
      <xsl:otherwise><xsl:value-of select="$acc"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
  <xsl:template name="replace">
    <xsl:param name="s"/><xsl:param name="from"/><xsl:param name="to"/>
    <xsl:choose>
      <xsl:when test="contains($s, $from)"><xsl:value-of select="substring-before($s, $from)"/><xsl:value-of select="$to"/><xsl:call-template name="replace"><xsl:with-param name="s" select="substring-after($s, $from)"/><xsl:with-param name="from" select="$from"/><xsl:with-param name="to" select="$to"/></xsl:call-template></xsl:when>
      <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
