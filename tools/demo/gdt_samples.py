#!/usr/bin/env python3
"""GDT files as a practice's software writes them: ISO 8859-15 text, one field a line, each
line "LLLIIIIcontent" with LLL = 9 + the content's length, lines ending in CR LF."""

import sys
from pathlib import Path


def line(identifier, content, terminator=b"\r\n"):
    data = content.encode("iso8859_15")
    return f"{9 + len(data):03d}{identifier}".encode("ascii") + data + terminator


def lines(fields, terminator=b"\r\n"):
    return b"".join(line(i, c, terminator) for i, c in fields)


def person_fields(number, family, given, birthday, sex):
    fields = [("3000", number), ("3101", family), ("3102", given)]
    if birthday is not None:
        fields.append(("3103", birthday))
    fields.append(("3110", sex))
    return fields


def master_data_3x(number, family, given, birthday, sex, sentence_length=False):
    """A GDT 3.x master-data sentence (6301) with the patient and person objects."""
    fields = [("8000", "6301")]
    if sentence_length:
        fields.append(("8100", "000000"))
    fields += [("8315", "LABOR1"), ("8316", "PRAXIS1"), ("9218", "03.10"),
               ("8145", "Obj_0045"), ("8002", "Obj_0045"),
               ("8147", "Obj_0047"), ("8002", "Obj_0047")]
    fields += person_fields(number, family, given, birthday, sex)
    fields += [("8003", "Obj_0047"), ("8003", "Obj_0045"), ("8001", "6301")]
    return fields


def flat_21(number, family, given, birthday, sex):
    """A GDT 2.1-style file: the fields follow one another, with the sentence length 8100."""
    return [("8000", "6301"), ("8100", "00000"), ("8315", "LABOR1"), ("8316", "PRAXIS1"),
            ("9218", "02.10")] + person_fields(number, family, given, birthday, sex)


def write_demo_files(directory):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "mueller.gdt").write_bytes(lines(master_data_3x(
        "4711", "Müller-Weiß", "Jürgen", "19610403", "M")))
    (directory / "schaefer.GDT").write_bytes(lines(flat_21(
        "815", "Schäfer", "Renée", "03041961", "2")))
    bad = bytearray(lines(master_data_3x("99", "Kaputt", "Karl", "19700101", "M")))
    bad[0:3] = b"099"  # a wrong declared length on the first line
    (directory / "kaputt.gdt").write_bytes(bytes(bad))


if __name__ == "__main__":
    write_demo_files(sys.argv[1])
