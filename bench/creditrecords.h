/*
 * Builds the test input that the schema and inspector benchmarks share: an XSD text whose Record
 * holds a Credits list of unbounded Credit entries, and a generator of a matching record of a
 * requested size. Each Credit carries nine elements and one attribute, so kFieldsPerCredit turns a
 * field count into a credit count. Every value in a generated record is fixed except the credit's
 * ordinal.
 */
#pragma once
// The generated credit record the schema and inspector benchmarks share: a Record of Credits, ten fields
// each (nine elements and one attribute), with patterns, enumerations, dates, yes/no and numbers.
#include "xml/xmlnode.h"

#include <QString>

#include <memory>

namespace qv::bench {

// Callers parse this with TXMLNode::FromText and look up the top-level Record element by name.
// Credit's nine child elements form a fixed sequence, and the generator below writes its sample
// values in that same order.
inline const char* kCreditXsd = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:simpleType name="StrictIdentifier"><xs:restriction base="xs:string">
    <xs:pattern value="[0-9A-Za-zА-Яа-яЁё_#/.\-]{1,50}"/></xs:restriction></xs:simpleType>
  <xs:simpleType name="CurrencyAmountType"><xs:restriction base="xs:string">
    <xs:pattern value="-?\d{1,3}( \d{3})*(,\d{2})?"><xs:annotation><xs:documentation>Сумма</xs:documentation>
    </xs:annotation></xs:pattern><xs:maxLength value="24"/></xs:restriction></xs:simpleType>
  <xs:simpleType name="CurrencyCodeType"><xs:restriction base="xs:string">
    <xs:enumeration value="RUB"/><xs:enumeration value="USD"/><xs:enumeration value="EUR"/>
  </xs:restriction></xs:simpleType>
  <xs:simpleType name="Text255Type"><xs:restriction base="xs:string"><xs:maxLength value="255"/></xs:restriction>
  </xs:simpleType>
  <xs:complexType name="CreditType">
    <xs:sequence>
      <xs:element name="CreditId" type="StrictIdentifier"><xs:annotation><xs:documentation>Номер</xs:documentation></xs:annotation></xs:element>
      <xs:element name="Amount" type="CurrencyAmountType"/>
      <xs:element name="Currency" type="CurrencyCodeType"/>
      <xs:element name="Kind"><xs:simpleType><xs:restriction base="xs:string">
        <xs:enumeration value="1"/><xs:enumeration value="2"/><xs:enumeration value="3"/></xs:restriction></xs:simpleType></xs:element>
      <xs:element name="OpenDate" type="xs:date"/>
      <xs:element name="Closed" type="xs:boolean"/>
      <xs:element name="Term" type="xs:integer"/>
      <xs:element name="Comment" type="Text255Type" nillable="true"/>
      <xs:element name="Phone"><xs:simpleType><xs:restriction base="xs:string">
        <xs:pattern value="\+?[0-9 ()\-]{5,20}"/></xs:restriction></xs:simpleType></xs:element>
    </xs:sequence>
    <xs:attribute name="Num" type="xs:string"/>
  </xs:complexType>
  <xs:element name="Record">
    <xs:complexType><xs:sequence>
      <xs:element name="Credits"><xs:complexType><xs:sequence>
        <xs:element name="Credit" type="CreditType" maxOccurs="unbounded"/>
      </xs:sequence></xs:complexType></xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)";

// The divisor that turns a requested field count into a number of Credit entries.
inline constexpr int kFieldsPerCredit = 10; // nine elements and one attribute

inline std::unique_ptr<TXMLNode> MakeCreditRecord(int fields) {
    QString text = QStringLiteral("<Record><Credits>");
    // Integer division drops any remainder: 25 fields give 2 credits, which is 20 fields, and
    // fewer than 10 fields give an empty Credits element.
    for (int i = 0; i < fields / kFieldsPerCredit; ++i) {
        // Both %1 take the same ordinal, so credit 3 gets Num="3" and a CreditId that starts with
        // CR-3.
        text += QStringLiteral("<Credit Num=\"%1\"><CreditId>CR-%1/Б</CreditId><Amount>1 234 567,50</Amount>"
                               "<Currency>RUB</Currency><Kind>2</Kind><OpenDate>2009-02-28</OpenDate>"
                               "<Closed>false</Closed><Term>36</Term><Comment>ПРОСРОЧЕК НЕТ</Comment>"
                               "<Phone>+7 (495) 123-45-67</Phone></Credit>")
                    .arg(i);
    }
    text += QStringLiteral("</Credits></Record>");
    return TXMLNode::FromText(text);
}

} // namespace qv::bench
