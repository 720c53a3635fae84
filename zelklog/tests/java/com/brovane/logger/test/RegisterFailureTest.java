package com.brovane.logger.test;

import com.brovane.logger.test.AndroidLog.Entry;
import java.nio.file.Path;
import java.util.List;

/**
 * libzelklog loaded by a ZelkLogger class that lacks one of the eight natives. JNI_OnLoad does not
 * check RegisterNatives; the VM still raises the pending NoSuchMethodError from the load, so the
 * mismatch cannot go unnoticed by the app.
 *
 * <p>Arguments: a scratch directory.
 */
public final class RegisterFailureTest {
    public static void main(String[] args) throws Exception {
        Path dir = BehaviourTest.scratchDir(args[0]);
        Check check = new Check();
        AndroidLog log = AndroidLog.capture(dir, "load");
        Throwable thrown = null;
        try {
            Class.forName("com.brovane.logger.ZelkLogger");
        } catch (Throwable t) {
            thrown = t;
        }
        List<Entry> entries = log.end();
        check.that("loading the class fails with NoSuchMethodError for e",
                thrown instanceof NoSuchMethodError && String.valueOf(thrown.getMessage()).contains("ZelkLogger.e("),
                String.valueOf(thrown));
        check.eq("only the load line is logged", List.of(new Entry("main_wrap", "I", "JNI_OnLoad")), entries);
        System.exit(check.finish());
    }
}
