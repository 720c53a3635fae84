package com.brovane.logger;

/**
 * Java face of libzelklog, a leveled logger that writes to the Android log, to a text file, or to
 * both.
 *
 * <p>Loading the class loads the native library, whose JNI_OnLoad binds the natives below. Every
 * method may be called from any thread.
 */
public final class ZelkLogger {
    /** Levels: a message is written when its level is at most the configured level (default 3). */
    public static final int LEVEL_ERROR = 1;
    public static final int LEVEL_WARN = 2;
    public static final int LEVEL_INFO = 3;
    public static final int LEVEL_DEBUG = 4;
    public static final int LEVEL_VERBOSE = 5;

    /** Output channels (default WRITE_MEMORY). Any other value writes nothing. */
    public static final int WRITE_MEMORY = 1;
    public static final int WRITE_FILE = 2;
    public static final int WRITE_BOTH = 3;

    static {
        System.loadLibrary("zelklog");
    }

    private ZelkLogger() {}

    /** Sets the most verbose level that is written; 0 or less silences the logger. */
    public static native void setLogLevel(int level);

    /** Chooses the channels: WRITE_MEMORY, WRITE_FILE or WRITE_BOTH. */
    public static native void setLogWriteType(int type);

    /**
     * Sets the file that lines are appended to. It is opened for every message, so it may be moved
     * or deleted in between. null clears the path.
     */
    public static native void setLogDestPath(String path);

    public static native void v(String tag, String message);

    public static native void d(String tag, String message);

    public static native void i(String tag, String message);

    public static native void w(String tag, String message);

    public static native void e(String tag, String message);
}
