"""A crash context string at the ceiling is read and shown (the header cuts it); see
check_early_exit.py for the one above it.

    check_ceiling.py
"""
import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(0)
    ts = case.tombstone()
    # The header is cut at 1023 bytes, inside the model line.
    case.expect_in("\nModel: '" + "m" * 100, ts.header, "model line")
    case.expect_only_log_lines()
