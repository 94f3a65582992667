<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output encoding="ISO-8859-1" standalone="yes" doctype-system="notes.dtd"/>
  <xsl:template match="/">
    <notes place="Café">
      <xsl:for-each select="//note">
        <note><xsl:value-of select="."/></note>
      </xsl:for-each>
    </notes>
  </xsl:template>
</xsl:stylesheet>
