package com.brovane.logger.test;

import com.brovane.logger.ZelkLogger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Many Java threads log to one file at once: every line must be there exactly once and whole.
 *
 * <p>Arguments: scratch directory, thread count, messages per thread.
 */
public final class ConcurrencyTest {
    private static final Pattern LINE = Pattern.compile(
            "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] I/ c(\\d+) (\\d+):(\\d+):([a-z]*)");

    // Mostly short lines, and every fourth one longer than stdio's buffer, so that an append is
    // several write calls and unserialised appends would interleave inside lines.
    static int payloadLength(int thread, int n) {
        return n % 4 == 3 ? 5000 + (thread * 131 + n * 17) % 4000 : (thread * 7 + n * 13) % 120;
    }

    static String payload(int thread, int n) {
        return String.valueOf((char) ('a' + (thread + n) % 26)).repeat(payloadLength(thread, n));
    }

    public static void main(String[] args) throws Exception {
        Path dir = BehaviourTest.scratchDir(args[0]);
        int threads = Integer.parseInt(args[1]);
        int perThread = Integer.parseInt(args[2]);
        Path file = dir.resolve("shared.log");
        Files.deleteIfExists(file);
        Check check = new Check();

        ZelkLogger.setLogLevel(5);
        ZelkLogger.setLogWriteType(ZelkLogger.WRITE_FILE);
        ZelkLogger.setLogDestPath(file.toString());

        CountDownLatch start = new CountDownLatch(1);
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int thread = t;
            Thread worker = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                for (int n = 0; n < perThread; n++) {
                    ZelkLogger.i("c" + thread, thread + ":" + n + ":" + payload(thread, n));
                }
            });
            worker.start();
            workers.add(worker);
        }
        start.countDown();
        for (Thread worker : workers) {
            worker.join();
        }

        String text = new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
        check.that("file ends with a newline", text.endsWith("\n"), "");
        String[] lines = text.split("\n", -1);
        boolean[][] seen = new boolean[threads][perThread];
        int bad = 0;
        int duplicates = 0;
        int good = 0;
        String firstBad = null;
        for (int k = 0; k < lines.length - 1; k++) {
            Matcher m = LINE.matcher(lines[k]);
            boolean whole = m.matches();
            int thread = whole ? Integer.parseInt(m.group(2)) : -1;
            int n = whole ? Integer.parseInt(m.group(3)) : -1;
            whole = whole && thread < threads && n < perThread && m.group(1).equals(String.valueOf(thread))
                    && m.group(4).equals(payload(thread, n));
            if (!whole) {
                bad++;
                if (firstBad == null) {
                    firstBad = Check.shorten(lines[k]);
                }
            } else if (seen[thread][n]) {
                duplicates++;
            } else {
                seen[thread][n] = true;
                good++;
            }
        }
        check.eq("no broken or interleaved lines", 0, bad);
        if (firstBad != null) {
            System.out.println("first broken line: " + firstBad);
        }
        check.eq("no line twice", 0, duplicates);
        check.eq("every line present", threads * perThread, good);
        System.exit(check.finish());
    }
}
