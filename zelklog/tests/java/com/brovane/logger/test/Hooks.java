package com.brovane.logger.test;

/** Test-only natives (libzelklog_test_hooks): stderr capture, liblog's minimum priority, entry calls. */
final class Hooks {
    static {
        System.loadLibrary("zelklog_test_hooks");
    }

    private Hooks() {}

    /** Points fd 2 at the file (truncated); 0 on success. */
    static native int beginCapture(String path);

    static native void endCapture();

    /** Lowers liblog's own threshold; returns the previous one. */
    static native int setMinimumPriority(int priority);

    /** Calls JNI_OnLoad (load) or JNI_OnUnload of the library; returns "result pending-exception". */
    static native String callEntry(String libPath, boolean load);
}
