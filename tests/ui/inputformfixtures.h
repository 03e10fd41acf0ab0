/*
 * Supplies one schema and three records written against it, as inline UTF-8 XML texts. Each
 * record's root names one of the schema's three top-level elements and carries the same schema and
 * version attributes. The first two records are built from adjacent raw literals that join into
 * one string, which lets the quotes in JPRecord's FullName stand unescaped. NPRecord leaves
 * BirthDate empty although it is declared nillable="false", leaves FactDate, ITime and Comment
 * empty, and has one of the two allowed Phones and one fully filled Credit. JPRecord has a
 * Certificate whose three children are all empty, and two credits: the first with only
 * ContractNum, the second with ContractNum and Sum.
 */
#pragma once
// A schema laid out as the bureau's: two record templates (NPRecord before JPRecord) each with a part of
// its own named VisualPart, a template without one, the bookkeeping part RecordInfo, a repeatable group
// declared through `type=`, dates, a time, a read-only type and a certificate chosen from a dictionary.
namespace qv::test {

// Named types come first and the three record elements last, and elements reach the named types
// through type=. Credits thus expands to CreditsType, whose single Credit element allows one to
// three occurrences, since minOccurs defaults to 1 and maxOccurs is 3. ReadOnlyType is a bare
// string restriction with no facets, used by RecordId and InnerId. Sex has an anonymous
// enumeration of the values 1 and 2. LastName's appinfo ends with a newline and a tab before its
// closing tag, so that whitespace belongs to the appinfo text. The prefix here is xsd:, unlike the
// xs: of the inspector fixture; both are bound to the XML Schema namespace.
inline const char* kFormXsd = R"(<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <xsd:simpleType name="ReadOnlyType"><xsd:restriction base="xsd:string"/></xsd:simpleType>
  <xsd:complexType name="CreditType">
    <xsd:sequence>
      <xsd:element name="ContractNum" type="xsd:string" nillable="false"><xsd:annotation><xsd:documentation>Номер договора</xsd:documentation></xsd:annotation></xsd:element>
      <xsd:element name="ContractDate" type="xsd:date" minOccurs="0"><xsd:annotation><xsd:documentation>Дата договора</xsd:documentation></xsd:annotation></xsd:element>
      <xsd:element name="Sum" type="xsd:string" minOccurs="0"><xsd:annotation><xsd:documentation>Сумма</xsd:documentation></xsd:annotation></xsd:element>
    </xsd:sequence>
  </xsd:complexType>
  <xsd:complexType name="CreditsType">
    <xsd:sequence>
      <xsd:element name="Credit" type="CreditType" maxOccurs="3"><xsd:annotation><xsd:documentation>Кредит</xsd:documentation></xsd:annotation></xsd:element>
    </xsd:sequence>
  </xsd:complexType>
  <xsd:complexType name="RecordInfoType">
    <xsd:sequence>
      <xsd:element name="State" type="xsd:string"><xsd:annotation><xsd:documentation>Состояние</xsd:documentation></xsd:annotation></xsd:element>
      <xsd:element name="RecordId" type="ReadOnlyType"><xsd:annotation><xsd:documentation>Номер записи</xsd:documentation></xsd:annotation></xsd:element>
    </xsd:sequence>
  </xsd:complexType>
  <xsd:element name="NPRecord">
    <xsd:complexType><xsd:sequence>
      <xsd:element name="VisualPart">
        <xsd:annotation><xsd:documentation>Данные физического лица</xsd:documentation></xsd:annotation>
        <xsd:complexType><xsd:sequence>
          <xsd:element name="LastName" type="xsd:string" nillable="false"><xsd:annotation><xsd:documentation>Фамилия</xsd:documentation><xsd:appinfo>Фамилия, как в паспорте
	</xsd:appinfo></xsd:annotation></xsd:element>
          <xsd:element name="BirthDate" type="xsd:date" nillable="false"><xsd:annotation><xsd:documentation>Дата рождения</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="FactDate" type="xsd:date" minOccurs="0"><xsd:annotation><xsd:documentation>Дата факта</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="ITime" type="xsd:string" minOccurs="0"><xsd:annotation><xsd:documentation>Время</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="InnerId" type="ReadOnlyType" minOccurs="0"><xsd:annotation><xsd:documentation>Внутренний номер</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="Phone" type="xsd:string" minOccurs="0" maxOccurs="2"><xsd:annotation><xsd:documentation>Телефон</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="Credits" type="CreditsType"><xsd:annotation><xsd:documentation>Кредиты</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="Comment" type="xsd:string" minOccurs="0"><xsd:annotation><xsd:documentation>Комментарий</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="Sex" minOccurs="0"><xsd:annotation><xsd:documentation>Пол</xsd:documentation></xsd:annotation>
            <xsd:simpleType><xsd:restriction base="xsd:string"><xsd:enumeration value="1"/><xsd:enumeration value="2"/></xsd:restriction></xsd:simpleType>
          </xsd:element>
        </xsd:sequence></xsd:complexType>
      </xsd:element>
      <xsd:element name="RecordInfo" type="RecordInfoType"/>
    </xsd:sequence></xsd:complexType>
  </xsd:element>
  <xsd:element name="JPRecord">
    <xsd:complexType><xsd:sequence>
      <xsd:element name="VisualPart">
        <xsd:annotation><xsd:documentation>Данные юридического лица</xsd:documentation></xsd:annotation>
        <xsd:complexType><xsd:sequence>
          <xsd:element name="FullName" type="xsd:string" nillable="false"><xsd:annotation><xsd:documentation>Наименование</xsd:documentation></xsd:annotation></xsd:element>
          <xsd:element name="Certificate" minOccurs="0">
            <xsd:annotation><xsd:documentation>Сертификат</xsd:documentation></xsd:annotation>
            <xsd:complexType><xsd:sequence>
              <xsd:element name="CertificateId" id="_FreeCertDict" type="xsd:string"><xsd:annotation><xsd:documentation>Номер сертификата</xsd:documentation></xsd:annotation></xsd:element>
              <xsd:element name="CertOwner" type="xsd:string" minOccurs="0"><xsd:annotation><xsd:documentation>Владелец</xsd:documentation></xsd:annotation></xsd:element>
              <xsd:element name="CertDate" type="xsd:string" minOccurs="0"><xsd:annotation><xsd:documentation>Выдан</xsd:documentation></xsd:annotation></xsd:element>
            </xsd:sequence></xsd:complexType>
          </xsd:element>
          <xsd:element name="Credits" type="CreditsType"><xsd:annotation><xsd:documentation>Кредиты</xsd:documentation></xsd:annotation></xsd:element>
        </xsd:sequence></xsd:complexType>
      </xsd:element>
      <xsd:element name="RecordInfo" type="RecordInfoType"/>
    </xsd:sequence></xsd:complexType>
  </xsd:element>
  <xsd:element name="MailRecord">
    <xsd:complexType><xsd:sequence>
      <xsd:element name="RecordInfo" type="RecordInfoType"/>
    </xsd:sequence></xsd:complexType>
  </xsd:element>
</xsd:schema>)";

// Rows of the form, collapsed: 0 Фамилия, 1 Дата рождения, 2 Дата факта, 3 Время, 4 Внутренний номер,
// 5 Телефон, 6 Кредиты (+), 7 Комментарий, 8 Пол.
inline const char* kNPRecord =
    R"(<NPRecord schema="FORMTEST" version="1.0"><VisualPart><LastName>Иванов</LastName><BirthDate></BirthDate><FactDate></FactDate><ITime></ITime>)"
    R"(<InnerId>77</InnerId><Phone>101</Phone><Credits><Credit><ContractNum>К-1</ContractNum>)"
    R"(<ContractDate>2020-01-15</ContractDate><Sum>5</Sum></Credit></Credits><Comment></Comment><Sex>1</Sex></VisualPart>)"
    R"(<RecordInfo><State>Черновик</State><RecordId>12</RecordId></RecordInfo></NPRecord>)";

// Rows of the form, collapsed: 0 Наименование, 1 Сертификат (+), 2 Кредиты (+).
inline const char* kJPRecord =
    R"(<JPRecord schema="FORMTEST" version="1.0"><VisualPart><FullName>ООО "Ромашка"</FullName><Certificate><CertificateId></CertificateId>)"
    R"(<CertOwner></CertOwner><CertDate></CertDate></Certificate><Credits><Credit><ContractNum>К-7</ContractNum>)"
    R"(</Credit><Credit><ContractNum>К-8</ContractNum><Sum>30</Sum></Credit></Credits></VisualPart>)"
    R"(<RecordInfo><State>Черновик</State><RecordId>13</RecordId></RecordInfo></JPRecord>)";

// Holds only RecordInfo, whose State and RecordId are both required by RecordInfoType because
// neither sets minOccurs, so this record fills every element its template declares. MailRecord's
// schema element declares no VisualPart, unlike the two templates above, where VisualPart precedes
// RecordInfo. It carries the same schema and version attributes as the others; the ids 12, 13 and
// 14 differ across the three records.
inline const char* kMailRecord =
    R"(<MailRecord schema="FORMTEST" version="1.0"><RecordInfo><State>Входящее</State><RecordId>14</RecordId></RecordInfo></MailRecord>)";

} // namespace qv::test
