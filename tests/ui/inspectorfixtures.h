/*
 * Supplies the inspector demo with a template, a record filled in against it and a small country
 * dictionary, all built in code with no files. The record's root and children follow the schema's
 * Person element, and MakeCountries yields a dictionary whose keys are codes a Country field may
 * hold; the record's Country value 643 is one of them. The schema and record are plain UTF-8
 * strings that the caller parses. The dictionary comes back as an owning pointer, which the caller
 * must keep alive for as long as anything holds a raw pointer to it.
 */
#pragma once
// A form template with what only forms have (dictionary and local-list fields, dates, times, yes/no,
// decimals, a choice, a `ref`, simple content with an attribute, repeated groups), and a record of it.
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <QString>

#include <memory>

namespace qv::test {

// Of the two top-level elements only Person has content of its own. AmountType and CreditType are
// declared after it and reached by name, and the Phone row comes in through ref=, taking its name
// and type from the top-level Phone element. Country, Region and City carry id attributes, and the
// demo's dictionary lookup answers only the name Countries, so Region finds nothing there. City
// also lists its own three values, while Gender has an enumeration and no id. Income's AmountType
// is simple content, a decimal with a Currency attribute. Document holds a choice of Passport or
// Other, and Credit may repeat without limit.
inline const char* kInspectorXsd = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="Person">
    <xs:annotation><xs:documentation>Физическое лицо</xs:documentation></xs:annotation>
    <xs:complexType>
      <xs:sequence>
        <xs:element name="LastName" nillable="false">
          <xs:annotation><xs:documentation>Фамилия</xs:documentation></xs:annotation>
          <xs:simpleType><xs:restriction base="xs:string"><xs:maxLength value="60"/></xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element name="FirstName" type="xs:string" nillable="false">
          <xs:annotation><xs:documentation>Имя</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="BirthDate" type="xs:date" nillable="false">
          <xs:annotation><xs:documentation>Дата рождения</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="DeathDate" type="xs:date" minOccurs="0">
          <xs:annotation><xs:documentation>Дата смерти</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="ITime" type="xs:string" minOccurs="0">
          <xs:annotation><xs:documentation>Время обращения</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="Resident" type="xs:boolean" minOccurs="0">
          <xs:annotation><xs:documentation>Резидент</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="Country" id="_Countries" type="xs:string" minOccurs="0">
          <xs:annotation><xs:documentation>Гражданство</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="Region" id="_Regions" type="xs:string" minOccurs="0">
          <xs:annotation><xs:documentation>Регион</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="City" id="localDict_Cities" minOccurs="0">
          <xs:annotation><xs:documentation>Город</xs:documentation></xs:annotation>
          <xs:simpleType><xs:restriction base="xs:string">
            <xs:enumeration value="Москва"/><xs:enumeration value="Самара"/><xs:enumeration value="Тверь"/>
          </xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element name="Gender" minOccurs="0">
          <xs:annotation><xs:documentation>Пол</xs:documentation></xs:annotation>
          <xs:simpleType><xs:restriction base="xs:string">
            <xs:enumeration value="Мужской"/><xs:enumeration value="Женский"/>
          </xs:restriction></xs:simpleType>
        </xs:element>
        <xs:element name="Note" type="xs:string" minOccurs="0">
          <xs:annotation><xs:documentation>Примечание</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element name="Income" type="AmountType" minOccurs="0">
          <xs:annotation><xs:documentation>Доход</xs:documentation></xs:annotation>
        </xs:element>
        <xs:element ref="Phone" minOccurs="0" maxOccurs="2"/>
        <xs:element name="Document" minOccurs="0">
          <xs:annotation><xs:documentation>Документ</xs:documentation></xs:annotation>
          <xs:complexType><xs:sequence>
            <xs:choice>
              <xs:element name="Passport" type="xs:string"><xs:annotation><xs:documentation>Паспорт</xs:documentation></xs:annotation></xs:element>
              <xs:element name="Other" type="xs:string"><xs:annotation><xs:documentation>Иной документ</xs:documentation></xs:annotation></xs:element>
            </xs:choice>
          </xs:sequence></xs:complexType>
        </xs:element>
        <xs:element name="Address" minOccurs="0">
          <xs:annotation><xs:documentation>Адрес регистрации</xs:documentation></xs:annotation>
          <xs:complexType>
            <xs:sequence>
              <xs:element name="Street" type="xs:string" nillable="false"><xs:annotation><xs:documentation>Улица</xs:documentation></xs:annotation></xs:element>
              <xs:element name="House" type="xs:string" minOccurs="0"><xs:annotation><xs:documentation>Дом</xs:documentation></xs:annotation></xs:element>
            </xs:sequence>
          </xs:complexType>
        </xs:element>
        <xs:element name="Credit" type="CreditType" minOccurs="0" maxOccurs="unbounded">
          <xs:annotation><xs:documentation>Кредит</xs:documentation></xs:annotation>
        </xs:element>
      </xs:sequence>
    </xs:complexType>
  </xs:element>
  <xs:element name="Phone" type="xs:string">
    <xs:annotation><xs:documentation>Телефон</xs:documentation></xs:annotation>
  </xs:element>
  <xs:complexType name="AmountType">
    <xs:simpleContent>
      <xs:extension base="xs:decimal"><xs:attribute name="Currency" type="xs:string"/></xs:extension>
    </xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="CreditType">
    <xs:sequence>
      <xs:element name="CreditId" type="xs:string" nillable="false"><xs:annotation><xs:documentation>Номер договора</xs:documentation></xs:annotation></xs:element>
      <xs:element name="Sum" type="xs:integer" minOccurs="0"><xs:annotation><xs:documentation>Сумма</xs:documentation></xs:annotation></xs:element>
      <xs:element name="Rate" type="xs:decimal" minOccurs="0"><xs:annotation><xs:documentation>Ставка</xs:documentation></xs:annotation></xs:element>
      <xs:element name="OpenDate" type="xs:date" minOccurs="0"><xs:annotation><xs:documentation>Дата открытия</xs:documentation></xs:annotation></xs:element>
      <xs:element name="Closed" type="xs:boolean" minOccurs="0"><xs:annotation><xs:documentation>Закрыт</xs:documentation></xs:annotation></xs:element>
    </xs:sequence>
  </xs:complexType>
</xs:schema>)";

// Rows of the record below, collapsed (top level):
//   0 Фамилия, 1 Имя, 2 Дата рождения, 3 Дата смерти, 4 Время обращения, 5 Резидент, 6 Гражданство,
//   7 Регион, 8 Город, 9 Пол, 10 Примечание, 11 Доход (+), 12 Телефон, 13 Документ (+),
//   14 Адрес регистрации (+), 15 Кредит (+), 16 Кредит (+)
inline const char* kInspectorRecord = R"(<Person>
  <LastName>Иванов</LastName>
  <FirstName>Пётр</FirstName>
  <BirthDate>1970-05-17</BirthDate>
  <DeathDate></DeathDate>
  <ITime></ITime>
  <Resident>true</Resident>
  <Country>643</Country>
  <Region></Region>
  <City>Самара</City>
  <Gender>Мужской</Gender>
  <Note>первая строка
вторая строка</Note>
  <Income Currency="RUB">125000.50</Income>
  <Phone>+7 495 123-45-67</Phone>
  <Document><Passport>4510 123456</Passport></Document>
  <Address><Street>Тверская</Street><House>7</House></Address>
  <Credit><CreditId>КД-1</CreditId><Sum>100000</Sum><Rate>12.5</Rate><OpenDate>2019-03-01</OpenDate><Closed>false</Closed></Credit>
  <Credit><CreditId>КД-2</CreditId><Sum>250000</Sum><Rate>9.9</Rate><OpenDate>2021-11-15</OpenDate><Closed>true</Closed></Credit>
</Person>)";

// Builds the three-entry country dictionary that the demo hands out for the name Countries. Each
// entry is keyed by a numeric country code as text and stored as an element named item whose name
// attribute holds the display name. A lookup by 643 therefore gives the item named Россия. Each
// call builds a fresh dictionary, so two calls give two independent ones.
inline std::unique_ptr<TXMLDictionary> MakeCountries() {
    auto d = std::make_unique<TXMLDictionary>();
    // Captures d by reference, so every call adds to the one dictionary being built; the lambda is
    // used only before d is returned.
    const auto add = [&](const char* key, const char* name) {
        // Each item is a new node owned by this unique_ptr until it is handed to Add by move.
        auto item = std::make_unique<TXMLNode>(QStringLiteral("item"));
        // The display name goes into the node's attribute, while the key stays outside the node
        // and is passed to Add on its own.
        item->SetAttr(QStringLiteral("name"), QString::fromUtf8(name));
        d->Add(QString::fromUtf8(key), std::move(item));
    };
    // The codes are added in the order 643, 112, 398; the record's Country value 643 matches the
    // first.
    add("643", "Россия");
    add("112", "Беларусь");
    add("398", "Казахстан");
    // The unique_ptr is returned by move, so from here the caller owns the dictionary.
    return d;
}

} // namespace qv::test
