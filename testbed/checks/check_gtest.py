"""A gtest binary run as a VM case: it exits 0 and its XML report (gtest.xml in the case dir)
shows tests that ran, none failed. Failing tests are listed with their messages."""
import xml.etree.ElementTree as ET
import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    if case.check(case.exists("gtest.xml"), "gtest.xml missing (stdout:\n%s)" % case.stdout[-2000:]):
        root = ET.parse(case.path("gtest.xml")).getroot()
        case.check(int(root.get("tests", "0")) > 0, "gtest ran no test")
        for tc in root.iter("testcase"):
            for f in tc.findall("failure"):
                case.fail("%s.%s failed:\n%s" % (tc.get("classname"), tc.get("name"),
                                                 f.get("message") or f.text or ""))
