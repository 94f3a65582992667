<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <!-- Muenchian grouping with xsl:key: the records by country and, inside
       each country, by type (a composite key); then a key join: for every
       record the other records of the same customer and their totals -->
  <xsl:key name="country" match="record" use="customer/@country"/>
  <xsl:key name="countryType" match="record" use="concat(customer/@country, '/', @type)"/>
  <xsl:key name="customer" match="record" use="customer/@ref"/>
  <xsl:template match="/">
    <report>
      <xsl:for-each select="*/record[generate-id() = generate-id(key('country', customer/@country)[1])]">
        <xsl:sort select="customer/@country"/>
        <xsl:variable name="c" select="customer/@country"/>
        <country code="{$c}" records="{count(key('country', $c))}">
          <xsl:for-each select="key('country', $c)[count(. | key('countryType', concat($c, '/', @type))[1]) = 1]">
            <xsl:sort select="@type"/>
            <xsl:variable name="g" select="key('countryType', concat($c, '/', @type))"/>
            <type name="{@type}" records="{count($g)}" total="{sum($g/total)}"/>
          </xsl:for-each>
        </country>
      </xsl:for-each>
      <join>
        <xsl:for-each select="*/record">
          <xsl:variable name="same" select="key('customer', customer/@ref)"/>
          <r id="{@id}" others="{count($same) - 1}" sum="{sum($same/total)}"/>
        </xsl:for-each>
      </join>
    </report>
  </xsl:template>
</xsl:stylesheet>
