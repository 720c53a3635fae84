package com.brovane.logger.test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The Android log as Debian's liblog prints it to standard error, one entry per message:
 * "TAG P MM-DD HH:MM:SS  PID  TID message". A message with newlines continues on the next lines.
 */
final class AndroidLog {
    record Entry(String tag, String priority, String message) {
        @Override
        public String toString() {
            return tag + "/" + priority + " \"" + Check.shorten(message) + "\"";
        }
    }

    private static final Pattern HEAD =
            Pattern.compile("^(\\S*) ([VDIWEF]) \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +\\d+ +\\d+ (.*)$");

    private final Path file;

    private AndroidLog(Path file) {
        this.file = file;
    }

    /** Starts sending standard error to a fresh capture file. */
    static AndroidLog capture(Path dir, String name) {
        Path file = dir.resolve(name + ".stderr");
        if (Hooks.beginCapture(file.toString()) != 0) {
            throw new IllegalStateException("cannot capture stderr into " + file);
        }
        return new AndroidLog(file);
    }

    /** Ends the capture and returns the entries written meanwhile. */
    List<Entry> end() throws IOException {
        Hooks.endCapture();
        String text = new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
        List<Entry> entries = new ArrayList<>();
        if (text.isEmpty()) {
            return entries;
        }
        if (text.endsWith("\n")) {
            text = text.substring(0, text.length() - 1);
        }
        String tag = null;
        String priority = null;
        StringBuilder message = null;
        for (String line : text.split("\n", -1)) {
            Matcher m = HEAD.matcher(line);
            if (m.matches()) {
                if (message != null) {
                    entries.add(new Entry(tag, priority, message.toString()));
                }
                tag = m.group(1);
                priority = m.group(2);
                message = new StringBuilder(m.group(3));
            } else if (message != null) {
                message.append('\n').append(line);
            } else {
                entries.add(new Entry("?", "?", line));
            }
        }
        if (message != null) {
            entries.add(new Entry(tag, priority, message.toString()));
        }
        return entries;
    }
}
