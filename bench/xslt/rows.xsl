<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <!-- every one of many sibling rows numbered, the last one matched by a
       positional pattern -->
  <xsl:template match="/">
    <out><xsl:apply-templates select="*/row"/></out>
  </xsl:template>
  <xsl:template match="row"><n><xsl:number/></n></xsl:template>
  <xsl:template match="row[last()]"><last><xsl:number/></last></xsl:template>
</xsl:stylesheet>
