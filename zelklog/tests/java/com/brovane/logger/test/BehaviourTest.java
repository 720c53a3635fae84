package com.brovane.logger.test;

import com.brovane.logger.ZelkLogger;
import com.brovane.logger.test.AndroidLog.Entry;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * libzelklog through its Java class in a real JVM: level filter, write types, both channels and
 * the error paths, on a table of cases.
 *
 * <p>Arguments: a scratch directory. Property zelklog.lib: path of libzelklog.so.
 */
public final class BehaviourTest {
    private static final int ANDROID_LOG_VERBOSE = 2;
    private static final String UNOPENABLE = "/nonexistent-zelklog-dir/sub/app.log";
    // "[yyyy-mm-dd hh:mm:ss.mmm] "
    private static final int STAMP_LENGTH = 26;
    private static final int LINE_MAX = 11264 - 1;

    enum PathKind { KEEP, FRESH, NULL, UNOPENABLE }

    interface Action {
        void run(Path file) throws Exception;
    }

    /**
     * One case. level and type null leave the setting as it is. log lists every Android log entry
     * expected, in order; lines lists the text after the time stamp of every expected file line.
     */
    record Case(String name, Integer level, Integer type, PathKind path, String initial, Action action,
            List<Entry> log, List<String> lines) {}

    private static Entry alog(String tag, String priority, String message) {
        return new Entry(tag, priority, message);
    }

    private static final String NO_PATH = "Write file but destPath is not set.";

    private static String digits(int n) {
        StringBuilder b = new StringBuilder(n);
        for (int k = 0; k < n; k++) {
            b.append((char) ('0' + k % 10));
        }
        return b.toString();
    }

    // A message whose line (stamp, "I/ t ", message, newline) is exactly `total` bytes long.
    private static String messageForLine(int total) {
        return digits(total - STAMP_LENGTH - "I/ t ".length() - 1);
    }

    private static List<Case> cases() {
        String fits = messageForLine(LINE_MAX);
        String overByOne = messageForLine(LINE_MAX + 1);
        String cut = ("I/ t " + overByOne).substring(0, LINE_MAX - STAMP_LENGTH);
        List<Case> cases = new ArrayList<>();
        // Defaults (level 3, Android log only, no path): these run before any setter is called.
        cases.add(new Case("defaults: info to the Android log only", null, null, PathKind.KEEP, null,
                f -> ZelkLogger.i("net", "connected"), List.of(alog("net", "I", "connected")), List.of()));
        cases.add(new Case("defaults: warn and error pass", null, null, PathKind.KEEP, null, f -> {
            ZelkLogger.w("net", "timeout");
            ZelkLogger.e("net", "down");
        }, List.of(alog("net", "W", "timeout"), alog("net", "E", "down")), List.of()));
        cases.add(new Case("defaults: debug and verbose are dropped", null, null, PathKind.KEEP, null, f -> {
            ZelkLogger.d("net", "x");
            ZelkLogger.v("net", "y");
        }, List.of(), List.of()));
        cases.add(new Case("defaults: null tag is reported as an error", null, null, PathKind.KEEP, null,
                f -> ZelkLogger.v(null, "b"), List.of(alog("Log", "E", "tag is null")), List.of()));
        cases.add(new Case("defaults: null message is reported as an error", null, null, PathKind.KEEP, null,
                f -> ZelkLogger.d("t", null), List.of(alog("Log", "E", "msg is null")), List.of()));
        cases.add(new Case("defaults: null tag and message report the tag", null, null, PathKind.KEEP, null,
                f -> ZelkLogger.i(null, null), List.of(alog("Log", "E", "tag is null")), List.of()));

        // Android log only.
        cases.add(new Case("level 5: verbose with priority 2", 5, 1, PathKind.FRESH, null,
                f -> ZelkLogger.v("a", "b"), List.of(alog("a", "V", "b")), List.of()));
        cases.add(new Case("level 4: debug passes, verbose does not", 4, 1, PathKind.FRESH, null, f -> {
            ZelkLogger.v("a", "x");
            ZelkLogger.d("a", "y");
        }, List.of(alog("a", "D", "y")), List.of()));
        cases.add(new Case("format characters reach the Android log literally", 5, 1, PathKind.FRESH, null,
                f -> ZelkLogger.i("fmt", "100% %d %s %n %%"), List.of(alog("fmt", "I", "100% %d %s %n %%")),
                List.of()));

        // File only.
        cases.add(new Case("file: error line with stamp, letter, tag", 3, 2, PathKind.FRESH, null,
                f -> ZelkLogger.e("x", "y"), List.of(), List.of("E/ x y\n")));
        cases.add(new Case("file: lines appended in order, filtered by level", 3, 2, PathKind.FRESH, null, f -> {
            ZelkLogger.w("a", "1");
            ZelkLogger.d("a", "2");
            ZelkLogger.i("b", "3");
            ZelkLogger.e("c", "4");
        }, List.of(), List.of("W/ a 1\n", "I/ b 3\n", "E/ c 4\n")));
        cases.add(new Case("file: format characters written literally", 3, 2, PathKind.FRESH, null,
                f -> ZelkLogger.i("fmt", "%s%n%d %08x %%"), List.of(), List.of("I/ fmt %s%n%d %08x %%\n")));
        cases.add(new Case("file: earlier content is kept", 3, 2, PathKind.FRESH, "earlier line\n",
                f -> ZelkLogger.i("t", "m"), List.of(), List.of("I/ t m\n")));
        cases.add(new Case("file: removed between messages is created again", 3, 2, PathKind.FRESH, null, f -> {
            ZelkLogger.i("t", "one");
            Files.delete(f);
            ZelkLogger.i("t", "two");
        }, List.of(), List.of("I/ t two\n")));
        cases.add(new Case("file: null tag report goes to the file", 3, 2, PathKind.FRESH, null,
                f -> ZelkLogger.e(null, "y"), List.of(), List.of("E/ Log tag is null\n")));
        cases.add(new Case("file: empty tag and message", 3, 2, PathKind.FRESH, null,
                f -> ZelkLogger.i("", ""), List.of(), List.of("I/  \n")));
        cases.add(new Case("file: line of exactly the buffer size is whole", 3, 2, PathKind.FRESH, null,
                f -> ZelkLogger.i("t", fits), List.of(), List.of("I/ t " + fits + "\n")));
        cases.add(new Case("file: one byte more is cut, newline lost", 3, 2, PathKind.FRESH, null,
                f -> ZelkLogger.i("t", overByOne), List.of(), List.of(cut)));

        // Both channels.
        cases.add(new Case("both: Android log then file", 3, 3, PathKind.FRESH, null,
                f -> ZelkLogger.i("net", "connected"), List.of(alog("net", "I", "connected")),
                List.of("I/ net connected\n")));
        cases.add(new Case("both: non-ASCII text as UTF-8", 3, 3, PathKind.FRESH, null,
                f -> ZelkLogger.w("t\u00e5g", "h\u00e9llo \u2713"), List.of(alog("t\u00e5g", "W", "h\u00e9llo \u2713")),
                List.of("W/ t\u00e5g h\u00e9llo \u2713\n")));
        cases.add(new Case("both: newline inside a message", 3, 3, PathKind.FRESH, null,
                f -> ZelkLogger.i("t", "a\nb"), List.of(alog("t", "I", "a\nb")), List.of("I/ t a\nb\n")));
        cases.add(new Case("both: debug dropped at level 3", 3, 3, PathKind.FRESH, null,
                f -> ZelkLogger.d("t", "x"), List.of(), List.of()));
        cases.add(new Case("both: level 1 keeps only errors", 1, 3, PathKind.FRESH, null, f -> {
            ZelkLogger.w("t", "x");
            ZelkLogger.e("t", "y");
        }, List.of(alog("t", "E", "y")), List.of("E/ t y\n")));

        // Silent settings.
        for (int type : new int[] {0, 4, 7, -1}) {
            cases.add(new Case("write type " + type + " writes nothing", 5, type, PathKind.FRESH, null, f -> {
                ZelkLogger.e("t", "x");
                ZelkLogger.v(null, "y");
            }, List.of(), List.of()));
        }
        for (int level : new int[] {0, -5}) {
            cases.add(new Case("level " + level + " writes nothing, not even null reports", level, 3,
                    PathKind.FRESH, null, f -> {
                ZelkLogger.e("t", "x");
                ZelkLogger.e(null, "y");
            }, List.of(), List.of()));
        }

        // Paths that cannot be used.
        cases.add(new Case("null path: each file write is reported", 3, 2, PathKind.NULL, null, f -> {
            ZelkLogger.e("x", "y");
            ZelkLogger.i("x", "z");
        }, List.of(alog("ZelkLog", "E", NO_PATH), alog("ZelkLog", "E", NO_PATH)), List.of()));
        cases.add(new Case("null path with both: message, then the report", 3, 3, PathKind.NULL, null,
                f -> ZelkLogger.i("net", "up"), List.of(alog("net", "I", "up"), alog("ZelkLog", "E", NO_PATH)),
                List.of()));
        cases.add(new Case("unopenable path: reported per message, no crash", 3, 2, PathKind.UNOPENABLE, null, f -> {
            ZelkLogger.e("x", "y");
            ZelkLogger.e("x", "z");
        }, List.of(alog("ZelkLog", "E", "File " + UNOPENABLE + " open failed."),
                alog("ZelkLog", "E", "File " + UNOPENABLE + " open failed.")), List.of()));
        cases.add(new Case("a path set after null works again", 3, 2, PathKind.FRESH, null,
                f -> ZelkLogger.i("t", "back"), List.of(), List.of("I/ t back\n")));
        return cases;
    }

    private static void runCase(Check check, Path dir, int index, Case c) throws Exception {
        Path file = dir.resolve("case-" + index + ".log");
        Files.deleteIfExists(file);
        if (c.initial() != null) {
            Files.writeString(file, c.initial());
        }
        if (c.level() != null) {
            ZelkLogger.setLogLevel(c.level());
        }
        if (c.type() != null) {
            ZelkLogger.setLogWriteType(c.type());
        }
        switch (c.path()) {
            case FRESH -> ZelkLogger.setLogDestPath(file.toString());
            case NULL -> ZelkLogger.setLogDestPath(null);
            case UNOPENABLE -> ZelkLogger.setLogDestPath(UNOPENABLE);
            case KEEP -> {}
        }
        AndroidLog log = AndroidLog.capture(dir, "case-" + index);
        long from = System.currentTimeMillis();
        try {
            c.action().run(file);
        } finally {
            List<Entry> entries = log.end();
            long to = System.currentTimeMillis();
            check.eq(c.name() + ": Android log", c.log(), entries);
            LogFile.check(check, c.name(), file, c.initial(), c.lines(), from, to);
        }
    }

    private static void longMessage(Check check, Path dir) throws Exception {
        String what = "20000-character message";
        String message = digits(20000);
        Path file = dir.resolve("long.log");
        Files.deleteIfExists(file);
        ZelkLogger.setLogLevel(5);
        ZelkLogger.setLogWriteType(3);
        ZelkLogger.setLogDestPath(file.toString());
        AndroidLog log = AndroidLog.capture(dir, "long");
        long from = System.currentTimeMillis();
        ZelkLogger.v("long", message);
        List<Entry> entries = log.end();
        long to = System.currentTimeMillis();
        // The Android log gets the bare message; Debian's liblog cuts it to its own buffer.
        if (check.eq(what + ": one Android log entry", 1, entries.size())) {
            Entry got = entries.get(0);
            check.eq(what + ": Android log tag and priority", "long/V", got.tag() + "/" + got.priority());
            check.that(what + ": Android log has the bare message", got.message().length() >= 1000
                    && message.startsWith(got.message()), got.toString());
        }
        String tail = ("V/ long " + message).substring(0, LINE_MAX - STAMP_LENGTH);
        LogFile.check(check, what, file, null, List.of(tail), from, to);
        check.eq(what + ": file line is the buffer less its NUL", (long) LINE_MAX, Files.size(file));
    }

    private static void entryPoints(Check check, Path dir, String lib) throws Exception {
        AndroidLog log = AndroidLog.capture(dir, "onload");
        String loaded = Hooks.callEntry(lib, true);
        List<Entry> entries = log.end();
        check.eq("JNI_OnLoad called again: version 1.4, nothing pending", "65540 none", loaded);
        check.eq("JNI_OnLoad log line", List.of(alog("main_wrap", "I", "JNI_OnLoad")), entries);

        ZelkLogger.setLogLevel(3);
        ZelkLogger.setLogWriteType(1);
        log = AndroidLog.capture(dir, "reregistered");
        ZelkLogger.e("again", "works");
        check.eq("natives still work after registering again", List.of(alog("again", "E", "works")), log.end());

        log = AndroidLog.capture(dir, "onunload");
        String unloaded = Hooks.callEntry(lib, false);
        entries = log.end();
        check.eq("JNI_OnUnload returns", "void none", unloaded);
        check.eq("JNI_OnUnload log line", List.of(alog("main_wrap", "I", "JNI_OnUnload")), entries);
    }

    /**
     * Creates the scratch directory. Each test deletes the files it uses by name before use: a
     * 32-bit JVM under qemu-user cannot list directories on hosts with 64-bit directory offsets.
     */
    static Path scratchDir(String dir) throws Exception {
        return Files.createDirectories(Path.of(dir));
    }

    public static void main(String[] args) throws Exception {
        Path dir = scratchDir(args[0]);
        String lib = System.getProperty("zelklog.lib");
        Check check = new Check();
        System.out.println("JVM " + System.getProperty("java.vm.name") + " " + System.getProperty("java.version")
                + " on " + System.getProperty("os.arch"));
        Hooks.setMinimumPriority(ANDROID_LOG_VERBOSE);

        // Loading the class loads the library, whose JNI_OnLoad binds the natives.
        AndroidLog log = AndroidLog.capture(dir, "load");
        Class.forName("com.brovane.logger.ZelkLogger");
        check.eq("loading logs JNI_OnLoad", List.of(alog("main_wrap", "I", "JNI_OnLoad")), log.end());

        List<Case> cases = cases();
        for (int n = 0; n < cases.size(); n++) {
            runCase(check, dir, n, cases.get(n));
        }
        longMessage(check, dir);
        if (lib != null) {
            entryPoints(check, dir, lib);
        }
        System.exit(check.finish());
    }
}
