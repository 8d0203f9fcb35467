#!/usr/bin/python3
"""Checks an SPDX 2.3 JSON document the way the standards' validators do.

1. The JSON schema (tests/e2e/data/spdx-2.3-schema.json, written from the documented
   field definitions) through Debian's python3-jsonschema.
2. The validator's rules a schema cannot say: identifier syntax and uniqueness,
   references that resolve, dates, agents, checksums, package URLs, and license
   expressions against the SPDX license and exception lists Debian ships
   (node-spdx-license-ids, node-spdx-exceptions).
3. The NTIA minimum elements: supplier, name, version and unique identifiers of every
   component, their relationships, the document's author and timestamp.

Usage: check_sbom.py DOCUMENT.spdx.json; prints one line per failure, exits 1 on any.
"""
import json
import os
import re
import sys

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
LICENSE_LIST = "/usr/share/nodejs/spdx-license-ids/index.json"
DEPRECATED_LIST = "/usr/share/nodejs/spdx-license-ids/deprecated.json"
EXCEPTION_LIST = "/usr/share/nodejs/spdx-exceptions/index.json"

ID = re.compile(r"^SPDXRef-[A-Za-z0-9.\-]+$")
REF = re.compile(r"^LicenseRef-[A-Za-z0-9.\-]+$")
CREATED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
AGENT = re.compile(r"^(Person|Organization|Tool): \S.*$")
SUPPLIER = re.compile(r"^(NOASSERTION|(Person|Organization): \S.*)$")
PURL = re.compile(r"^pkg:[a-z][a-z0-9.+\-]*/[^?#@]+(@[^?#]+)?(\?[^#]+)?(#.+)?$")
HEX = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128, "MD5": 32}

failures = []


def fail(message):
    failures.append(message)


def load_list(path):
    with open(path) as f:
        return set(json.load(f))


def check_expression(where, expression, licenses, exceptions, refs_defined, refs_used):
    """An SPDX license expression: ids on the list or defined LicenseRefs, AND/OR/WITH, parentheses."""
    if expression in ("NOASSERTION", "NONE"):
        return
    tokens = re.findall(r"\(|\)|[^\s()]+", expression)
    depth = 0
    expect_term = True
    after_with = False
    for token in tokens:
        if token == "(":
            if not expect_term:
                return fail(f"{where}: '(' where an operator belongs in {expression!r}")
            depth += 1
        elif token == ")":
            depth -= 1
            if depth < 0 or expect_term:
                return fail(f"{where}: unbalanced ')' in {expression!r}")
        elif token in ("AND", "OR", "WITH"):
            if expect_term:
                return fail(f"{where}: operator {token} without a left side in {expression!r}")
            expect_term = True
            after_with = token == "WITH"
            continue
        else:
            if not expect_term:
                return fail(f"{where}: two terms without an operator in {expression!r}")
            if after_with:
                if token not in exceptions:
                    fail(f"{where}: {token} is not on the SPDX exception list")
            elif token.startswith("LicenseRef-"):
                if not REF.match(token):
                    fail(f"{where}: malformed {token}")
                refs_used.add(token)
                if token not in refs_defined:
                    fail(f"{where}: {token} is not defined in hasExtractedLicensingInfos")
            elif token.rstrip("+") not in licenses:
                fail(f"{where}: {token} is not on the SPDX license list")
            expect_term = False
        after_with = False
    if depth != 0 or expect_term:
        fail(f"{where}: incomplete expression {expression!r}")


def main(path):
    with open(os.path.join(HERE, "data", "spdx-2.3-schema.json")) as f:
        schema = json.load(f)
    with open(path) as f:
        doc = json.load(f)
    for error in sorted(jsonschema.Draft7Validator(schema).iter_errors(doc), key=lambda e: list(e.path)):
        fail(f"schema: {'/'.join(str(p) for p in error.path) or '(document)'}: {error.message}")
    if failures:
        return  # the rules below read fields the schema vouches for

    licenses = load_list(LICENSE_LIST)
    deprecated = load_list(DEPRECATED_LIST)
    exceptions = load_list(EXCEPTION_LIST)
    listed = {name.lower() for name in licenses | deprecated}

    # The validator's document rules.
    if doc["SPDXID"] != "SPDXRef-DOCUMENT":
        fail("document: SPDXID is not SPDXRef-DOCUMENT")
    namespace = doc["documentNamespace"]
    if not re.match(r"^[A-Za-z][A-Za-z0-9+.\-]*:\S+$", namespace) or "#" in namespace:
        fail(f"document: namespace {namespace!r} is not a URI without a fragment")
    info = doc["creationInfo"]
    if not CREATED.match(info["created"]):
        fail(f"document: created {info['created']!r} is not YYYY-MM-DDThh:mm:ssZ")
    for creator in info["creators"]:
        if not AGENT.match(creator):
            fail(f"document: creator {creator!r} is no Person:, Organization: or Tool:")

    refs_defined = {}
    for extracted in doc.get("hasExtractedLicensingInfos", []):
        ref = extracted["licenseId"]
        if not REF.match(ref):
            fail(f"licenses: malformed {ref}")
        if ref in refs_defined:
            fail(f"licenses: {ref} defined twice")
        refs_defined[ref] = extracted["extractedText"]
        if ref[len("LicenseRef-"):].lower() in listed:
            fail(f"licenses: {ref} is on the SPDX license list and must use its identifier")
        if not extracted["extractedText"].strip():
            fail(f"licenses: {ref} has no text")
    texts = list(refs_defined.values())
    if len(texts) > 1 and len(set(texts)) == 1:
        fail("licenses: every extractedText is the same text")

    ids = {doc["SPDXID"]}
    refs_used = set()
    for package in doc.get("packages", []):
        pid = package["SPDXID"]
        where = f"package {pid}"
        if not ID.match(pid):
            fail(f"{where}: malformed SPDXID")
        if pid in ids:
            fail(f"{where}: SPDXID used twice")
        ids.add(pid)
        location = package["downloadLocation"]
        if location not in ("NOASSERTION", "NONE") and not re.match(r"^[a-z+]+:\S+$", location):
            fail(f"{where}: downloadLocation {location!r}")
        if package.get("filesAnalyzed", True) is False and "packageVerificationCode" in package:
            fail(f"{where}: a verification code without files analyzed")
        for checksum in package.get("checksums", []):
            want = HEX.get(checksum["algorithm"])
            if want and not re.fullmatch(f"[0-9a-f]{{{want}}}", checksum["checksumValue"]):
                fail(f"{where}: {checksum['algorithm']} value is not {want} lower-case hex digits")
        for ref in package.get("externalRefs", []):
            if ref["referenceType"] == "purl":
                locator = ref["referenceLocator"]
                if not PURL.match(locator):
                    fail(f"{where}: malformed purl {locator!r}")
                version = locator.split("@", 1)[1].split("?", 1)[0] if "@" in locator else ""
                if locator.startswith("pkg:deb/") and "%3A" in version:
                    fail(f"{where}: purl {locator!r} encodes the epoch's colon")
        for field in ("licenseConcluded", "licenseDeclared"):
            if field in package:
                check_expression(f"{where} {field}", package[field], licenses, exceptions, refs_defined, refs_used)
        if "supplier" in package and not SUPPLIER.match(package["supplier"]):
            fail(f"{where}: supplier {package['supplier']!r}")

        # NTIA: supplier, name, version, a unique identifier beyond the document's own.
        if not package.get("name"):
            fail(f"ntia: {where}: no name")
        if not package.get("versionInfo"):
            fail(f"ntia: {where}: no version")
        if not package.get("supplier"):
            fail(f"ntia: {where}: no supplier")
        if not any(r["referenceType"] == "purl" for r in package.get("externalRefs", [])) and not package.get("checksums"):
            fail(f"ntia: {where}: no purl or checksum identifies it")

    # Files the image lists by themselves (the boot chain's EFI binaries): as SPDX 2.3
    # has them, a relative name and a SHA1 checksum among the others.
    for item in doc.get("files", []):
        fid = item["SPDXID"]
        where = f"file {fid}"
        if not ID.match(fid):
            fail(f"{where}: malformed SPDXID")
        if fid in ids:
            fail(f"{where}: SPDXID used twice")
        ids.add(fid)
        if not item.get("fileName", "").startswith("./"):
            fail(f"{where}: fileName {item.get('fileName')!r} does not start with ./")
        algorithms = set()
        for checksum in item.get("checksums", []):
            algorithms.add(checksum["algorithm"])
            want = HEX.get(checksum["algorithm"])
            if want and not re.fullmatch(f"[0-9a-f]{{{want}}}", checksum["checksumValue"]):
                fail(f"{where}: {checksum['algorithm']} value is not {want} lower-case hex digits")
        if "SHA1" not in algorithms:
            fail(f"{where}: no SHA1 checksum")
        for field in ("licenseConcluded",):
            if field in item:
                check_expression(f"{where} {field}", item[field], licenses, exceptions, refs_defined, refs_used)

    for ref in sorted(set(refs_defined) - refs_used):
        fail(f"licenses: {ref} is defined but never used")

    related = set()
    describes = False
    for rel in doc.get("relationships", []):
        for end in ("spdxElementId", "relatedSpdxElement"):
            if rel[end] not in ids and rel[end] not in ("NOASSERTION", "NONE"):
                fail(f"relationship: {rel[end]} names no element")
        describes |= rel["spdxElementId"] == doc["SPDXID"] and rel["relationshipType"] == "DESCRIBES"
        related.update((rel["spdxElementId"], rel["relatedSpdxElement"]))
    describes |= bool(doc.get("documentDescribes"))
    # NTIA: the document says what it describes, and every component is related.
    if not describes:
        fail("ntia: the document describes nothing")
    for package in doc.get("packages", []) + doc.get("files", []):
        if package["SPDXID"] not in related:
            fail(f"ntia: {package['SPDXID']} has no relationship")
    if not info["creators"]:
        fail("ntia: no author of the SBOM data")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check_sbom.py DOCUMENT.spdx.json")
    main(sys.argv[1])
    for line in failures:
        print(line)
    if failures:
        sys.exit(1)
    print(f"{sys.argv[1]}: SPDX 2.3 schema, validator rules and NTIA minimum elements pass")
