<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output encoding="US-ASCII" omit-xml-declaration="yes" cdata-section-elements="code"/>
  <xsl:template match="/">
    <notes>
      <code>if (a &lt; b &amp;&amp; c ]]&gt; d) "é"</code>
      <xsl:for-each select="//note">
        <code><xsl:value-of select="."/></code>
      </xsl:for-each>
      <text>é</text>
    </notes>
  </xsl:template>
</xsl:stylesheet>
