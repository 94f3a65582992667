<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:p="urn:p">
  <xsl:import href="common.xsl"/>
  <xsl:output method="text"/>
  <xsl:param name="a" select="'A'"/>
  <xsl:param name="p:b">B</xsl:param>
  <xsl:variable name="v" select="3"/>
  <xsl:template match="/">
    <xsl:value-of select="concat($a, '|', boolean($a), '|', $a + 1, '|', $p:b, '|', $unit, '&#10;')"/>
  </xsl:template>
</xsl:stylesheet>
