package com.brovane.logger.test;

import com.brovane.logger.test.AndroidLog.Entry;
import java.nio.file.Path;
import java.util.List;

/**
 * libzelklog loaded into a JVM whose class path lacks com.brovane.logger.ZelkLogger.
 *
 * <p>Arguments: a scratch directory. Property zelklog.lib: path of libzelklog.so.
 */
public final class MissingClassTest {
    public static void main(String[] args) throws Exception {
        Path dir = BehaviourTest.scratchDir(args[0]);
        String lib = System.getProperty("zelklog.lib");
        Check check = new Check();
        List<Entry> expectedLog = List.of(new Entry("main_wrap", "I", "JNI_OnLoad"),
                new Entry("main_wrap", "E", "ERROR:cls is null \n"));
        String missing = "java.lang.NoClassDefFoundError: com/brovane/logger/ZelkLogger";

        check.that("the class is really absent", !present("com.brovane.logger.ZelkLogger"), "");

        // As the VM runs it: the class lookup's exception is left pending and reaches the loader.
        AndroidLog log = AndroidLog.capture(dir, "load");
        Throwable thrown = null;
        try {
            System.load(lib);
        } catch (Throwable t) {
            thrown = t;
        }
        List<Entry> entries = log.end();
        check.eq("System.load fails with the pending class error", missing, String.valueOf(thrown));
        check.eq("System.load log lines", expectedLog, entries);

        // Called directly, to see the result the VM acted on.
        log = AndroidLog.capture(dir, "direct");
        String result = Hooks.callEntry(lib, true);
        entries = log.end();
        check.eq("JNI_OnLoad returns -1 and leaves the error pending", "-1 " + missing, result);
        check.eq("direct call log lines", expectedLog, entries);
        System.exit(check.finish());
    }

    private static boolean present(String name) {
        try {
            Class.forName(name, false, MissingClassTest.class.getClassLoader());
            return true;
        } catch (ClassNotFoundException e) {
            return false;
        }
    }
}
