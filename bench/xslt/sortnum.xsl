<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <!-- sort + number + format-number: the records sorted by country, total
       (descending) and id, each with its number in the source document,
       its total and its share of all totals formatted, and its items
       numbered with their amounts -->
  <xsl:variable name="all" select="sum(*/record/total)"/>
  <xsl:template match="/">
    <list>
      <xsl:for-each select="*/record">
        <xsl:sort select="customer/@country"/>
        <xsl:sort select="total" data-type="number" order="descending"/>
        <xsl:sort select="@id"/>
        <row pos="{position()}">
          <n><xsl:number/></n>
          <c><xsl:value-of select="customer/@country"/></c>
          <t><xsl:value-of select="format-number(total, '#,##0.00')"/></t>
          <s><xsl:value-of select="format-number(total div $all, '0.0000%')"/></s>
          <xsl:for-each select="items/item">
            <i><xsl:number format="a"/>: <xsl:value-of select="format-number(@qty * @price, '#,##0.00;(#,##0.00)')"/></i>
          </xsl:for-each>
        </row>
      </xsl:for-each>
    </list>
  </xsl:template>
</xsl:stylesheet>
