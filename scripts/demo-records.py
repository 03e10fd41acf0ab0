#!/usr/bin/env python3
"""Writes the demo import file of `make run`: the sample records of the tests in the wrapper other systems
drop into the import folder, as those systems write them (bytes kept as Windows-1251).

Usage: demo-records.py <folder with np_record.xml and jp_record.xml> <output file>

The samples are records of the program's own table: their attachments point at files of another machine,
and the legal-entity sample carries the database marker of the bureau it was last exchanged with. Neither
belongs in a file another system hands over (the bureau refuses a record with a marker it never issued).
"""
import re
import sys

folder, out = sys.argv[1:]
parts = []
for name, root in (("np_record.xml", b"<NPRecord"), ("jp_record.xml", b"<JPRecord")):
    b = open(f"{folder}/{name}", "rb").read()
    b = b[b.index(root):]
    b = re.sub(rb"<RecordAttachments>.*?</RecordAttachments>", b"", b, flags=re.S)
    b = re.sub(rb'\s+DatabaseMarker="[^"]*"', b"", b)
    parts.append(b.rstrip())
open(out, "wb").write(b'<?xml version="1.0" encoding="Windows-1251" ?>\r\n<IQRT_QV version="2.1">\r\n' +
                      b"\r\n".join(parts) + b"\r\n</IQRT_QV>\r\n")
