package com.brovane.logger;

/**
 * A ZelkLogger that does not match the library: it lacks the native e, so the library's
 * registration of its eight natives fails. Used only by RegisterFailureTest.
 */
public final class ZelkLogger {
    static {
        System.loadLibrary("zelklog");
    }

    private ZelkLogger() {}

    public static native void setLogLevel(int level);

    public static native void setLogWriteType(int type);

    public static native void setLogDestPath(String path);

    public static native void v(String tag, String message);

    public static native void d(String tag, String message);

    public static native void i(String tag, String message);

    public static native void w(String tag, String message);
}
