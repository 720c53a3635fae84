package com.sovrek.crashkit;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.net.HttpURLConnection;
import java.net.MalformedURLException;
import java.net.URL;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.text.ParseException;
import java.text.SimpleDateFormat;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Future;
import java.util.concurrent.FutureTask;
import java.util.zip.GZIPOutputStream;

/**
 * Uploads the tombstones that crashes left in a directory to a Sovrek collector ({@code
 * sovrek_collect serve}), once per start of the app.
 *
 * <pre>
 * TombstoneUploader.start(new TombstoneUploader.Config(
 *         "https://crashes.example.com", BuildConfig.SOVREK_UPLOAD_TOKEN, new File(getFilesDir(), "tombstones")));
 * </pre>
 *
 * <p>{@link #start} returns at once: listing, reading, compressing and sending happen on one
 * background thread of low priority, which the call starts and which ends when the run is over.
 * A run sends at most {@link Config#maxFiles} files and {@link Config#maxBytes} bytes; what is left
 * waits for the next start. Files go oldest first, each gzip-compressed in one {@code POST
 * /v1/tombstones}.
 *
 * <p>What becomes of a file, by the collector's answer:
 *
 * <ul>
 *   <li>2xx (stored, or stored before): deleted, unless it changed while it was being sent.
 *   <li>429, 503, other 5xx, 408, or no answer (network down, timeout): kept. The same file is
 *       tried again after {@code Retry-After} (or a growing back-off) up to {@link
 *       Config#maxAttempts} times; a wait longer than {@link Config#maxWaitMillis} ends the run at
 *       once. The file goes again at the next start.
 *   <li>401, 403, 404, 405 or a redirect: the collector refuses the app's token or address, not the
 *       file. Every file is kept and the run ends; they go once the app has a valid token.
 *   <li>Any other 4xx (400, 413, 415, 422: the file itself is refused for good), and a file too
 *       large to send: moved into {@code rejected/} of the directory with a {@code .reason} file
 *       beside it (the status and the collector's message), never sent again. {@code rejected/}
 *       keeps the newest {@link Config#maxRejected} of them: the app can attach them to a bug
 *       report or delete them.
 * </ul>
 *
 * <p>A directory holding more than {@link Config#maxPending} tombstones moves its oldest ones
 * aside the same way (reason "backlog"), so a collector that stays away cannot fill the device.
 * Files younger than {@link Config#settleMillis} may still be written by a crashing process (one
 * of the app's other processes): the run waits until they are that old.
 *
 * <p>Only one run per directory at a time, also across processes (a lock file, {@code
 * .upload.lock}); a second start meanwhile does nothing.
 */
public final class TombstoneUploader {
    private static final Set<String> RUNNING = Collections.newSetFromMap(new ConcurrentHashMap<String, Boolean>());
    // Oldest first; the name decides between files of one time.
    private static final Comparator<File> OLDEST_FIRST = new Comparator<File>() {
        @Override
        public int compare(File a, File b) {
            int byTime = Long.compare(a.lastModified(), b.lastModified());
            return byTime != 0 ? byTime : a.getName().compareTo(b.getName());
        }
    };

    private TombstoneUploader() {}

    /** Where and what to upload, and the bounds of one run. */
    public static final class Config {
        final URL endpoint;
        final String token;
        final File directory;
        String namePrefix = "tombstone";
        int maxFiles = 10;
        long maxBytes = 8L << 20;
        long maxFileBytes = 16L << 20;
        long maxUploadBytes = 4L << 20;
        int maxAttempts = 3;
        long firstBackoffMillis = 2000;
        long maxWaitMillis = 60_000;
        long settleMillis = 45_000;
        int connectTimeoutMillis = 15_000;
        int readTimeoutMillis = 30_000;
        int maxRejected = 16;
        int maxPending = 64;

        /**
         * @param collector the collector's base URL, e.g. {@code https://crashes.example.com}
         * @param token an upload-scope token of the app ({@code sovrek_collect token add})
         * @param directory where the crash handler writes its tombstones
         */
        public Config(String collector, String token, File directory) throws MalformedURLException {
            String base = collector.endsWith("/") ? collector.substring(0, collector.length() - 1) : collector;
            this.endpoint = new URL(base + "/v1/tombstones");
            this.token = token;
            this.directory = directory;
        }

        /** Files whose names start with this are tombstones (default "tombstone"). */
        public Config namePrefix(String prefix) {
            namePrefix = prefix;
            return this;
        }

        /** At most this many files are tried per run (default 10). */
        public Config maxFiles(int n) {
            maxFiles = n;
            return this;
        }

        /** At most this many bytes of tombstones are read per run (default 8 MiB). */
        public Config maxBytes(long n) {
            maxBytes = n;
            return this;
        }

        /**
         * A file larger than this is refused without sending (default 16 MiB, what the collector
         * inflates at most); one that compresses to more than maxUploadBytes too (default 4 MiB,
         * the collector's default body limit).
         */
        public Config maxFileBytes(long file, long upload) {
            maxFileBytes = file;
            maxUploadBytes = upload;
            return this;
        }

        /** Tries per file and run (default 3) and the first back-off, doubled each time (2 s). */
        public Config retries(int attempts, long firstBackoff) {
            maxAttempts = attempts;
            firstBackoffMillis = firstBackoff;
            return this;
        }

        /** A Retry-After or back-off longer than this ends the run instead (default 60 s). */
        public Config maxWaitMillis(long millis) {
            maxWaitMillis = millis;
            return this;
        }

        /** Files younger than this are waited for (default 45 s: longer than the dumper may take). */
        public Config settleMillis(long millis) {
            settleMillis = millis;
            return this;
        }

        public Config timeouts(int connectMillis, int readMillis) {
            connectTimeoutMillis = connectMillis;
            readTimeoutMillis = readMillis;
            return this;
        }

        /** Refused files kept in rejected/ (default 16) and tombstones kept waiting (default 64). */
        public Config keep(int rejected, int pending) {
            maxRejected = rejected;
            maxPending = pending;
            return this;
        }
    }

    /** What one run did. */
    public static final class Summary {
        /** Files stored by the collector (and deleted here). */
        public int uploaded;
        /** Files moved into rejected/. */
        public int rejected;
        /** Tombstones left in the directory for a later run. */
        public int kept;
        /** Why the run ended before every file was tried, or null. */
        public String stoppedBy;
        /** The thread the run used. */
        public String thread;
        /** One line per file and wait, for the app's log. */
        public final List<String> events = new ArrayList<>();

        void event(String line) {
            events.add(line);
        }
    }

    /**
     * Starts one run on a new background thread and returns at once; the Future tells what it did
     * (nobody needs to wait for it).
     */
    public static Future<Summary> start(Config config) {
        FutureTask<Summary> task = new FutureTask<>(() -> run(config));
        Thread thread = new Thread(task, "sovrek-tombstone-upload");
        thread.setDaemon(true);
        thread.setPriority(Thread.MIN_PRIORITY);
        thread.start();
        return task;
    }

    /** One run on the calling thread (for a job scheduler that gives its own thread). */
    public static Summary run(Config config) {
        Summary summary = new Summary();
        summary.thread = Thread.currentThread().getName();
        if (!config.directory.isDirectory()) return summary; // no crash has left anything yet
        String key = config.directory.getAbsolutePath();
        if (!RUNNING.add(key)) {
            summary.stoppedBy = "another run of this directory is going on";
            return summary;
        }
        File lockFile = new File(config.directory, ".upload.lock");
        try (RandomAccessFile lockHandle = new RandomAccessFile(lockFile, "rw");
                FileLock lock = tryLock(lockHandle)) {
            if (lock == null) {
                summary.stoppedBy = "another process is uploading this directory";
                return summary;
            }
            new Run(config, summary).files();
        } catch (IOException e) {
            summary.stoppedBy = "the directory cannot be used: " + e;
        } catch (InterruptedException e) {
            summary.stoppedBy = "interrupted";
            Thread.currentThread().interrupt();
        } finally {
            RUNNING.remove(key);
        }
        return summary;
    }

    private static FileLock tryLock(RandomAccessFile handle) throws IOException {
        try {
            return handle.getChannel().tryLock();
        } catch (OverlappingFileLockException e) {
            return null;
        }
    }

    /** The collector's answer to one upload: a status, or none (network error). */
    private static final class Answer {
        final int status; // 0: no answer
        final String message;
        final long retryAfterMillis; // -1: none given

        Answer(int status, String message, long retryAfterMillis) {
            this.status = status;
            this.message = message;
            this.retryAfterMillis = retryAfterMillis;
        }

        boolean transientFailure() {
            return status == 0 || status == 408 || status == 429 || status >= 500;
        }

        boolean configurationRefused() {
            return status == 401 || status == 403 || status == 404 || status == 405 || (status >= 300 && status < 400);
        }
    }

    private static final class Run {
        private final Config config;
        private final Summary summary;
        private final Random random = new Random();

        Run(Config config, Summary summary) {
            this.config = config;
            this.summary = summary;
        }

        void files() throws InterruptedException {
            List<File> pending = tombstones();
            // The oldest beyond the bound go aside: a collector away for long cannot fill the device.
            while (pending.size() > config.maxPending) {
                File oldest = pending.remove(0);
                reject(oldest, "backlog: more than " + config.maxPending + " tombstones were waiting");
            }
            long bytes = 0;
            int tried = 0;
            for (int i = 0; i < pending.size(); i++) {
                File file = pending.get(i);
                if (tried == config.maxFiles || (tried > 0 && bytes + file.length() > config.maxBytes)) {
                    summary.stoppedBy = "the bounds of one run (" + config.maxFiles + " files, " + config.maxBytes
                            + " bytes)";
                    summary.kept += pending.size() - i;
                    return;
                }
                tried++;
                bytes += file.length();
                if (!upload(file)) {
                    summary.kept += pending.size() - i;
                    return;
                }
            }
        }

        /** The tombstones of the directory, oldest first. */
        private List<File> tombstones() {
            File[] all = config.directory.listFiles();
            List<File> out = new ArrayList<>();
            if (all == null) return out;
            for (File f : all) {
                if (f.isFile() && f.getName().startsWith(config.namePrefix) && !f.getName().startsWith(".")) out.add(f);
            }
            Collections.sort(out, OLDEST_FIRST);
            return out;
        }

        /** Uploads one file; false when the run must end here (the file is kept). */
        private boolean upload(File file) throws InterruptedException {
            long age = System.currentTimeMillis() - file.lastModified();
            if (age >= 0 && age < config.settleMillis) {
                summary.event("waited " + (config.settleMillis - age) + " ms for " + file.getName() + " to settle");
                Thread.sleep(config.settleMillis - age);
            }
            long length = file.length();
            long modified = file.lastModified();
            if (length > config.maxFileBytes) {
                reject(file, "larger than " + config.maxFileBytes + " bytes (" + length + ")");
                return true;
            }
            byte[] body;
            try {
                body = gzip(file);
            } catch (IOException e) {
                // Unreadable now (being replaced, storage trouble): left for the next run.
                summary.event(file.getName() + ": cannot be read: " + e);
                summary.kept++;
                return true;
            }
            if (body.length > config.maxUploadBytes) {
                reject(file, "compresses to " + body.length + " bytes, over the upload limit of " + config.maxUploadBytes);
                return true;
            }
            long backoff = config.firstBackoffMillis;
            for (int attempt = 1; ; attempt++) {
                Answer answer = send(body);
                if (answer.status >= 200 && answer.status < 300) {
                    if (file.length() == length && file.lastModified() == modified && file.delete()) {
                        summary.uploaded++;
                        summary.event(file.getName() + ": stored (HTTP " + answer.status + ")");
                    } else {
                        summary.uploaded++;
                        summary.kept++;
                        summary.event(file.getName() + ": stored (HTTP " + answer.status + ") but kept: it changed"
                                + " or cannot be deleted");
                    }
                    return true;
                }
                String what = answer.status == 0 ? "no answer (" + answer.message + ")"
                        : "HTTP " + answer.status + ": " + answer.message;
                if (answer.configurationRefused()) {
                    summary.stoppedBy = "the collector refused this app's token or address: " + what;
                    summary.event(file.getName() + ": kept, " + what);
                    return false;
                }
                if (!answer.transientFailure()) {
                    reject(file, what);
                    return true;
                }
                long wait = answer.retryAfterMillis >= 0 ? answer.retryAfterMillis : jitter(backoff);
                if (attempt == config.maxAttempts || wait > config.maxWaitMillis) {
                    summary.stoppedBy = what + " after " + attempt + " attempt(s)"
                            + (answer.retryAfterMillis >= 0 ? ", Retry-After " + answer.retryAfterMillis + " ms" : "");
                    summary.event(file.getName() + ": kept, " + what);
                    return false;
                }
                summary.event(file.getName() + ": " + what + ", waiting " + wait + " ms"
                        + (answer.retryAfterMillis >= 0 ? " (Retry-After)" : ""));
                Thread.sleep(wait);
                backoff *= 2;
            }
        }

        /** Between half and all of the back-off, so that devices do not come back in step. */
        private long jitter(long backoff) {
            return backoff / 2 + (long) (random.nextDouble() * (backoff - backoff / 2));
        }

        private byte[] gzip(File file) throws IOException {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            try (InputStream in = new FileInputStream(file); GZIPOutputStream gz = new GZIPOutputStream(out)) {
                byte[] buffer = new byte[64 << 10];
                long total = 0;
                for (int n; (n = in.read(buffer)) > 0; ) {
                    total += n;
                    // A file that grows while it is read is read up to the bound only.
                    if (total > config.maxFileBytes) throw new IOException("grew past " + config.maxFileBytes + " bytes");
                    gz.write(buffer, 0, n);
                }
            }
            return out.toByteArray();
        }

        private Answer send(byte[] body) {
            HttpURLConnection c = null;
            try {
                c = (HttpURLConnection) config.endpoint.openConnection();
                c.setRequestMethod("POST");
                c.setDoOutput(true);
                c.setUseCaches(false);
                c.setInstanceFollowRedirects(false);
                c.setConnectTimeout(config.connectTimeoutMillis);
                c.setReadTimeout(config.readTimeoutMillis);
                c.setFixedLengthStreamingMode(body.length);
                c.setRequestProperty("Authorization", "Bearer " + config.token);
                c.setRequestProperty("Content-Type", "text/plain; charset=utf-8");
                c.setRequestProperty("Content-Encoding", "gzip");
                c.setRequestProperty("User-Agent", "sovrek-crashkit");
                try (OutputStream out = c.getOutputStream()) {
                    out.write(body);
                } catch (IOException e) {
                    // The collector may have answered (a refusal) and closed before taking it all.
                    int status = statusOrZero(c);
                    if (status == 0) return new Answer(0, e.toString(), -1);
                }
                int status = c.getResponseCode();
                String message = readMessage(status >= 400 ? c.getErrorStream() : c.getInputStream());
                return new Answer(status, message, retryAfter(c.getHeaderField("Retry-After")));
            } catch (IOException | RuntimeException e) {
                return new Answer(0, e.toString(), -1);
            } finally {
                if (c != null) c.disconnect();
            }
        }

        private static int statusOrZero(HttpURLConnection c) {
            try {
                return c.getResponseCode();
            } catch (IOException e) {
                return 0;
            }
        }

        /** The first 1 KiB of the collector's answer, on one line. */
        private static String readMessage(InputStream in) {
            if (in == null) return "";
            try (InputStream body = in) {
                byte[] buffer = new byte[1024];
                int total = 0;
                for (int n; total < buffer.length && (n = body.read(buffer, total, buffer.length - total)) > 0; ) {
                    total += n;
                }
                return new String(buffer, 0, total, StandardCharsets.UTF_8).replaceAll("[\\r\\n]+", " ").trim();
            } catch (IOException e) {
                return "";
            }
        }

        /** Retry-After as seconds or as an HTTP date; -1 when absent or unreadable. */
        static long retryAfter(String value) {
            if (value == null) return -1;
            String v = value.trim();
            try {
                long seconds = Math.max(0, Long.parseLong(v));
                // So many seconds that their milliseconds overflow: as long a wait as can be.
                return seconds > Long.MAX_VALUE / 1000 ? Long.MAX_VALUE : seconds * 1000;
            } catch (NumberFormatException e) {
                // an HTTP date
            }
            try {
                SimpleDateFormat http = new SimpleDateFormat("EEE, dd MMM yyyy HH:mm:ss zzz", Locale.US);
                return Math.max(0, http.parse(v).getTime() - System.currentTimeMillis());
            } catch (ParseException e) {
                return -1;
            }
        }

        /** Moves the file into rejected/ with its reason, and trims rejected/ to its bound. */
        private void reject(File file, String reason) {
            File dir = new File(config.directory, "rejected");
            if (!dir.isDirectory() && !dir.mkdirs()) {
                // Nowhere to keep it: it stays, to be tried again rather than lost.
                summary.event(file.getName() + ": refused (" + reason + "), kept: no rejected/ folder");
                summary.kept++;
                return;
            }
            File target = new File(dir, file.getName());
            for (int n = 1; target.exists() || new File(dir, target.getName() + ".reason").exists(); n++) {
                target = new File(dir, file.getName() + "." + n);
            }
            if (!file.renameTo(target)) {
                summary.event(file.getName() + ": refused (" + reason + "), kept: cannot be moved");
                summary.kept++;
                return;
            }
            // The moved file's age is its crash's age: rejected/ keeps the newest crashes.
            try (OutputStream out = new FileOutputStream(new File(dir, target.getName() + ".reason"))) {
                out.write((reason + "\n").getBytes(StandardCharsets.UTF_8));
            } catch (IOException e) {
                summary.event(target.getName() + ": reason not written: " + e);
            }
            summary.rejected++;
            summary.event(file.getName() + ": refused for good (" + reason + "), moved to rejected/");
            trimRejected(dir);
        }

        private void trimRejected(File dir) {
            File[] all = dir.listFiles((d, name) -> !name.endsWith(".reason"));
            if (all == null || all.length <= config.maxRejected) return;
            Arrays.sort(all, OLDEST_FIRST);
            for (int i = 0; i < all.length - config.maxRejected; i++) {
                if (all[i].delete()) new File(dir, all[i].getName() + ".reason").delete();
            }
        }
    }
}
