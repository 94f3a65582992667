<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" doctype-public="-//W3C//DTD HTML 4.01//EN"/>
  <xsl:template match="/">
    <html>
      <head><title>Items</title></head>
      <body>
        <table>
          <xsl:for-each select="//item">
            <tr><td><xsl:value-of select="."/></td><td><xsl:value-of select="@qty"/></td></tr>
          </xsl:for-each>
        </table>
        <p>Caf&#233; &amp; more<br/>and an empty <i/></p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
