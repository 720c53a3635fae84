package com.brovane.logger.test;

import java.util.Objects;

/** A minimal checker for the plain Java test programs: counts and reports, never throws. */
final class Check {
    private int passed;
    private int failed;

    boolean that(String what, boolean ok, String detail) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAIL " + what + (detail.isEmpty() ? "" : ": " + detail));
        }
        return ok;
    }

    boolean eq(String what, Object expected, Object actual) {
        return that(what, Objects.equals(expected, actual),
                "expected <" + shorten(expected) + "> but was <" + shorten(actual) + ">");
    }

    static String shorten(Object o) {
        String s = String.valueOf(o);
        return s.length() <= 300 ? s : s.substring(0, 300) + "...(" + s.length() + " chars)";
    }

    /** Prints the closing line and returns the process exit status. */
    int finish() {
        System.out.println(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}
