<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <!-- recursive named templates per record: a node-set tail sum over the
       items, the words of the note reversed, a string replace in the
       customer name -->
  <xsl:template match="/">
    <out><xsl:apply-templates select="*/record"/></out>
  </xsl:template>
  <xsl:template match="record">
    <r id="{@id}">
      <sum><xsl:call-template name="sum"><xsl:with-param name="items" select="items/item"/></xsl:call-template></sum>
      <rev><xsl:call-template name="reverse"><xsl:with-param name="s" select="normalize-space(note)"/></xsl:call-template></rev>
      <rep><xsl:call-template name="replace"><xsl:with-param name="s" select="string(customer)"/><xsl:with-param name="from" select="'e'"/><xsl:with-param name="to" select="'3'"/></xsl:call-template></rep>
    </r>
  </xsl:template>
  <xsl:template name="sum">
    <xsl:param name="items"/>
    <xsl:param name="acc" select="0"/>
    <xsl:choose>
      <xsl:when test="$items">
        <xsl:call-template name="sum">
          <xsl:with-param name="items" select="$items[position() > 1]"/>
          <xsl:with-param name="acc" select="$acc + $items[1]/@qty * $items[1]/@price"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="round($acc * 100) div 100"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
  <xsl:template name="reverse">
    <xsl:param name="s"/>
    <xsl:choose>
      <xsl:when test="contains($s, ' ')">
        <xsl:call-template name="reverse"><xsl:with-param name="s" select="substring-after($s, ' ')"/></xsl:call-template>
        <xsl:text> </xsl:text>
        <xsl:value-of select="substring-before($s, ' ')"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
  <xsl:template name="replace">
    <xsl:param name="s"/>
    <xsl:param name="from"/>
    <xsl:param name="to"/>
    <xsl:choose>
      <xsl:when test="contains($s, $from)">
        <xsl:value-of select="substring-before($s, $from)"/>
        <xsl:value-of select="$to"/>
        <xsl:call-template name="replace">
          <xsl:with-param name="s" select="substring-after($s, $from)"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="to" select="$to"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
