#!/usr/bin/env python3
"""Writes the unsigned catalog (.cat) of a driver package.

A catalog is a PKCS#7 SignedData whose content is a certificate trust list
(szOID_CTL) for the catalog list usage. Each member file is one trusted
subject, keyed by its SHA-256 hash, with the attributes Windows' catalog
tools write for it:

  SPC_INDIRECT_DATA  the hash Windows recomputes when it checks the file:
                     the Authenticode hash for a PE image (.sys), which
                     leaves out the checksum, the certificate table entry and
                     the embedded signature; the plain SHA-256 of any other
                     file (.inf)
  CAT_NAMEVALUE      "File": the member's file name
  CAT_NAMEVALUE      "OSAttr": the Windows versions the member is for
  CAT_MEMBERINFO2    marks a member of a SHA-256 (version 2) catalog

The result has no signer yet; osslsigncode signs it like a PE image.

    make_catalog.py --out Kelvo_x64.cat Kelvo_x64.inf Kelvo_x64.sys

The list identifier and the time come from the members' hashes and from
SOURCE_DATE_EPOCH (now when unset), so the same files give the same catalog.
"""
import argparse
import datetime
import hashlib
import os
import struct
import sys

# Object identifiers (Microsoft's public CryptoAPI and Authenticode values).
OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"
OID_CTL = "1.3.6.1.4.1.311.10.1"                    # szOID_CTL
OID_CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"         # szOID_CATALOG_LIST
OID_CATALOG_LIST_MEMBER2 = "1.3.6.1.4.1.311.12.1.3"  # szOID_CATALOG_LIST_MEMBER_V2
OID_CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"        # CAT_NAMEVALUE_OBJID
OID_CAT_MEMBERINFO2 = "1.3.6.1.4.1.311.12.2.3"      # CAT_MEMBERINFO2_OBJID
OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"     # SPC_INDIRECT_DATA_OBJID
OID_SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"    # SPC_PE_IMAGE_DATAOBJ
OID_SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"         # SPC_CAB_DATA_OBJID (flat files)

# CRYPTCAT_ATTR_AUTHENTICATED | CRYPTCAT_ATTR_DATAASCII | CRYPTCAT_ATTR_NAMEASCII
NAME_VALUE_FLAGS = 0x10010001
# Windows 10 and later (catalog attribute form "2:<major>.<minor>").
DEFAULT_OS_ATTR = "2:10.0"


# --- DER ---------------------------------------------------------------------

def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        digits = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(digits)]) + digits
    return bytes([tag]) + length + body


def seq(*items):
    return tlv(0x30, b"".join(items))


def set_of(*items):
    return tlv(0x31, b"".join(sorted(items)))  # DER orders a SET by encoding


def integer(value):
    return tlv(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True))


def octets(data):
    return tlv(0x04, data)


def null():
    return b"\x05\x00"


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytearray([40 * parts[0] + parts[1]])
    for part in parts[2:]:
        chunk = [part & 0x7F]
        part >>= 7
        while part:
            chunk.append(0x80 | (part & 0x7F))
            part >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, bytes(body))


def bmp(text):
    return tlv(0x1E, text.encode("utf-16-be"))


def utc_time(moment):
    return tlv(0x17, moment.strftime("%y%m%d%H%M%SZ").encode("ascii"))


def explicit(number, *items):
    return tlv(0xA0 | number, b"".join(items))


def implicit(number, body=b""):
    return tlv(0x80 | number, body)


# --- Hashes ------------------------------------------------------------------

def pe_layout(data):
    """Offsets of the checksum field and of the certificate table's directory
    entry, and the certificate table's (offset, size), of a PE image; None
    when the data is not a PE image."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        return None
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    certificate_entry = directories + 4 * 8  # IMAGE_DIRECTORY_ENTRY_SECURITY
    table = struct.unpack_from("<II", data, certificate_entry)
    return optional + 64, certificate_entry, table


def authenticode_sha256(data, layout):
    """The Authenticode digest of a PE image: the whole file except the
    checksum, the certificate table entry and the certificate table."""
    checksum, entry, (table_offset, table_size) = layout
    end = table_offset if table_size else len(data)
    digest = hashlib.sha256()
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:entry])
    digest.update(data[entry + 8:end])
    if table_size:
        digest.update(data[table_offset + table_size:])
    return digest.digest()


def member_hash(data):
    """(digest, is_pe) of one member file."""
    layout = pe_layout(data)
    if layout is not None:
        return authenticode_sha256(data, layout), True
    return hashlib.sha256(data).digest(), False


# --- Catalog -----------------------------------------------------------------

def name_value(name, value):
    return seq(oid(OID_CAT_NAMEVALUE), set_of(seq(
        bmp(name), integer(NAME_VALUE_FLAGS),
        octets((value + "\0").encode("utf-16-le")))))


def indirect_data(digest, is_pe):
    if is_pe:
        # SpcPeImageData: no flags, the customary empty file link.
        data = seq(oid(OID_SPC_PE_IMAGE_DATA),
                   seq(tlv(0x03, b"\x00"), explicit(0, explicit(2, implicit(0)))))
    else:
        # SpcLink naming an empty file.
        data = seq(oid(OID_SPC_CAB_DATA), explicit(2, implicit(0)))
    digest_info = seq(seq(oid(OID_SHA256), null()), octets(digest))
    return seq(oid(OID_SPC_INDIRECT_DATA), set_of(seq(data, digest_info)))


def member(name, digest, is_pe, os_attr):
    attributes = set_of(
        indirect_data(digest, is_pe),
        name_value("File", name),
        name_value("OSAttr", os_attr),
        seq(oid(OID_CAT_MEMBERINFO2), set_of(implicit(2))))
    return seq(octets(digest), attributes)


def catalog(members, moment, os_attr):
    """members: list of (file name, digest, is_pe)."""
    members = sorted(members, key=lambda m: m[1])
    list_id = hashlib.sha256(b"".join(m[1] for m in members)).digest()[:16]
    trust_list = seq(
        seq(oid(OID_CATALOG_LIST)),                  # subject usage
        octets(list_id),                             # list identifier
        utc_time(moment),                            # this update
        seq(oid(OID_CATALOG_LIST_MEMBER2), null()),  # subject algorithm
        seq(*(member(n, d, p, os_attr) for n, d, p in members)))
    signed_data = seq(
        integer(1),
        set_of(),                                    # digest algorithms: none yet
        seq(oid(OID_CTL), explicit(0, trust_list)),
        set_of())                                    # signer infos: none yet
    return seq(oid(OID_SIGNED_DATA), explicit(0, signed_data))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="the catalog to write")
    parser.add_argument("--os-attr", default=DEFAULT_OS_ATTR,
                        help="OSAttr of every member (default %(default)s)")
    parser.add_argument("files", nargs="+", help="the member files")
    args = parser.parse_args()

    members = []
    for path in args.files:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as error:
            print("make_catalog.py: cannot read member %s: %s" % (path, error.strerror),
                  file=sys.stderr)
            return 2
        digest, is_pe = member_hash(data)
        members.append((os.path.basename(path), digest, is_pe))

    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    moment = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
              else datetime.datetime.now(datetime.timezone.utc))
    with open(args.out, "wb") as f:
        f.write(catalog(members, moment, args.os_attr))
    return 0


if __name__ == "__main__":
    sys.exit(main())
