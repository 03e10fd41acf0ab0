/*
 * Shared test helpers and fixtures for the schema tests. A PrintTo overload makes gtest print
 * QString values as quoted UTF-8 in failure messages. Parse turns a UTF-8 literal into a TXMLNode
 * tree. kFormXsd is a schema whose Form element covers one edge case of the schema code per field;
 * it also has a global Phone element, the named CodeType and AmountType, and a Bad element that
 * refers to an undeclared Missing. kFormRecord fills every Form field. Tests parse both, wrap the
 * schema in XSDSchema, and walk or check the record against it. In kFormRecord, only the Broken
 * field draws a complaint from the whole-record check, because its declared pattern "[0-9" cannot
 * be used as a regular expression.
 */
#pragma once
// Small XSD and record fixtures for the corners of the schema code.
#include "xml/xmlnode.h"

#include <QString>

#include <memory>
#include <ostream>

// Readable values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace qv::test {

// The literal goes through QString::fromUtf8 so that the Cyrillic documentation and values in the
// fixtures keep their characters. The tree comes straight from TXMLNode::FromText, and callers
// dereference it without checking, so every fixture passed here must parse.
inline std::unique_ptr<TXMLNode> Parse(const char* utf8) {
    return TXMLNode::FromText(QString::fromUtf8(utf8));
}

// A form with one field per corner: inline and named facets, a named base, enumerations with and
// without a local list, a dictionary field, dates, booleans, numbers, a `ref` with its own occurrences,
// simple content extended by an attribute, a nested sequence with a required attribute, a choice.
inline const char* kFormXsd = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="Form">
    <xs:annotation><xs:documentation>Анкета</xs:documentation></xs:annotation>
    <xs:complexType>
      <xs:sequence>
        <xs:element name="Name" nillable="false">
          <xs:annotation><xs:documentation>Имя</xs:documentation></xs:annotation>
          <xs:simpleType><xs:restriction base="xs:string"><xs:maxLength value="5"/></xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element name="Code" type="CodeType"/>
        <xs:element name="Kind" minOccurs="0">
          <xs:simpleType><xs:restriction base="xs:string">
            <xs:enumeration value="A1"/><xs:enumeration value="B2"/>
          </xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element name="Local" id="localDict_Cities" minOccurs="0">
          <xs:simpleType><xs:restriction base="xs:string">
            <xs:enumeration value="X"/><xs:enumeration value="Y"/>
          </xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element name="Currency" id="_Currencies" type="xs:string" minOccurs="0"/>
        <xs:element name="BornDate" type="xs:date" minOccurs="0"/>
        <xs:element name="Stamp" type="xs:dateTime" minOccurs="0"/>
        <xs:element name="Active" type="xs:boolean" minOccurs="0"/>
        <xs:element name="Count" type="xs:integer" minOccurs="0"/>
        <xs:element name="Ratio" type="xs:decimal" minOccurs="0"/>
        <xs:element name="Short" minOccurs="0">
          <xs:simpleType><xs:restriction base="CodeType"><xs:maxLength value="4"/></xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element name="Broken" minOccurs="0">
          <xs:simpleType><xs:restriction base="xs:string"><xs:pattern value="[0-9"/></xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element ref="Phone" minOccurs="0" maxOccurs="3"/>
        <xs:element name="Amount" type="AmountType" minOccurs="0"/>
        <xs:element name="Address" minOccurs="0">
          <xs:annotation><xs:documentation>Адрес</xs:documentation></xs:annotation>
          <xs:complexType>
            <xs:sequence>
              <xs:element name="City" type="xs:string" nillable="false"/>
              <xs:element name="Street" type="xs:string" minOccurs="0"/>
              <xs:element name="Verified" type="xs:boolean" minOccurs="0"/>
            </xs:sequence>
            <xs:attribute name="Kind" type="xs:string" use="required"/>
          </xs:complexType>
        </xs:element>
        <xs:element name="Contact" minOccurs="0">
          <xs:complexType>
            <xs:choice>
              <xs:element name="Email" type="xs:string"/>
              <xs:element name="Fax" type="xs:string"/>
            </xs:choice>
          </xs:complexType>
        </xs:element>
        <xs:element name="Site" type="xs:anyURI" minOccurs="0"/>
        <xs:element name="Note" type="xs:anySimpleType" minOccurs="0"/>
        <xs:element name="Tail" type="xs:string" nillable="false"/>
      </xs:sequence>
      <xs:attribute name="version" type="xs:string"/>
    </xs:complexType>
  </xs:element>
  <xs:element name="Phone" type="xs:string">
    <xs:annotation><xs:documentation>Телефон</xs:documentation></xs:annotation>
  </xs:element>
  <xs:simpleType name="CodeType">
    <xs:restriction base="xs:string">
      <xs:pattern value="[0-9]{3}"><xs:annotation><xs:documentation>Три цифры</xs:documentation></xs:annotation></xs:pattern>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="AmountType">
    <xs:simpleContent>
      <xs:extension base="xs:string"><xs:attribute name="Currency" type="xs:string" use="required"/></xs:extension>
    </xs:simpleContent>
  </xs:complexType>
  <xs:element name="Bad">
    <xs:complexType><xs:sequence><xs:element ref="Missing"/></xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)";

// A record of the form with every field present.
inline const char* kFormRecord = R"(<Form version="1">
  <Name>Пётр</Name>
  <Code>123</Code>
  <Kind>A1</Kind>
  <Local>X</Local>
  <Currency>643</Currency>
  <BornDate>2009-02-28</BornDate>
  <Stamp>2009-02-28T13:45:00</Stamp>
  <Active>true</Active>
  <Count>12</Count>
  <Ratio>1</Ratio>
  <Short>456</Short>
  <Broken>1</Broken>
  <Phone>1</Phone>
  <Amount Currency="RUB">10</Amount>
  <Address Kind="B"><City>A</City><Street></Street><Verified>TRUE</Verified></Address>
  <Contact><Fax>5</Fax></Contact>
  <Site>http://x</Site>
  <Note>n</Note>
  <Tail>t</Tail>
</Form>)";

} // namespace qv::test
