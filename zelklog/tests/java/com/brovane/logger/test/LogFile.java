package com.brovane.logger.test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.LocalDateTime;
import java.time.ZoneId;
import java.time.format.DateTimeFormatter;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** Byte-exact checks of the log file, with the time stamps checked by pattern and clock window. */
final class LogFile {
    private static final Pattern STAMP =
            Pattern.compile("\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\\] ");
    private static final DateTimeFormatter FORMAT = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss.SSS");

    private LogFile() {}

    /** Local wall-clock milliseconds of a stamp such as "2024-02-29 05:30:00.123". */
    static long stampMillis(String stamp) {
        return LocalDateTime.parse(stamp, FORMAT).atZone(ZoneId.systemDefault()).toInstant().toEpochMilli();
    }

    /**
     * Checks that the file holds exactly: the initial bytes, then for each expected tail one time
     * stamp in brackets with a space and then the tail's UTF-8 bytes. Each stamp must lie within
     * [fromMillis, toMillis]. With no initial text and no tails the file must not exist.
     */
    static void check(Check check, String what, Path file, String initial, List<String> tails,
            long fromMillis, long toMillis) throws IOException {
        if (initial == null && tails.isEmpty()) {
            boolean exists = Files.exists(file);
            check.that(what + ": no file", !exists, exists ? "file exists: " + Check.shorten(readLatin1(file)) : "");
            return;
        }
        if (!check.that(what + ": file exists", Files.exists(file), file.toString())) {
            return;
        }
        // ISO-8859-1 maps each byte to one char, so the comparison is byte by byte.
        String bytes = readLatin1(file);
        int pos = 0;
        if (initial != null) {
            String want = latin1(initial);
            if (!check.that(what + ": earlier content kept", bytes.startsWith(want), Check.shorten(bytes))) {
                return;
            }
            pos = want.length();
        }
        for (int n = 0; n < tails.size(); n++) {
            String label = what + ": line " + (n + 1);
            Matcher m = STAMP.matcher(bytes).region(pos, bytes.length());
            if (!check.that(label + " starts with a time stamp", m.lookingAt(),
                    Check.shorten(bytes.substring(pos)))) {
                return;
            }
            long millis = stampMillis(m.group(1));
            check.that(label + " time stamp within the test's clock window",
                    millis >= fromMillis && millis <= toMillis,
                    m.group(1) + " not in [" + fromMillis + ", " + toMillis + "] (" + millis + ")");
            pos = m.end();
            String want = latin1(tails.get(n));
            String have = bytes.substring(pos, Math.min(bytes.length(), pos + want.length()));
            if (!check.eq(label + " text", want, have)) {
                return;
            }
            pos += want.length();
        }
        check.eq(what + ": nothing after the expected lines", "", bytes.substring(pos));
    }

    static String readLatin1(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
    }

    static String latin1(String text) {
        return new String(text.getBytes(StandardCharsets.UTF_8), StandardCharsets.ISO_8859_1);
    }
}
