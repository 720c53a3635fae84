package com.sovrek.crashkit.test;

import com.sovrek.crashkit.TombstoneUploader;
import java.io.File;
import java.util.concurrent.Future;

/**
 * Runs the uploader for crashkit/tests/uploader_test.py and prints what happened as one JSON
 * object: UploadRun MODE URL TOKEN DIR [NAME=VALUE...]. MODE "run" starts one run and waits for it;
 * "overlap" starts one, notes whether start() came back before the run ended, starts a second one
 * on the same directory meanwhile, and then waits for both.
 */
public final class UploadRun {
    private UploadRun() {}

    public static void main(String[] args) throws Exception {
        TombstoneUploader.Config config = new TombstoneUploader.Config(args[1], args[2], new File(args[3]))
                .settleMillis(0).retries(3, 100).maxWaitMillis(5000).timeouts(2000, 2000);
        for (int i = 4; i < args.length; i++) {
            String[] kv = args[i].split("=", 2);
            long v = Long.parseLong(kv[1]);
            switch (kv[0]) {
                case "maxFiles": config.maxFiles((int) v); break;
                case "maxBytes": config.maxBytes(v); break;
                case "maxFileBytes": config.maxFileBytes(v, v); break;
                case "attempts": config.retries((int) v, 100); break;
                case "maxWait": config.maxWaitMillis(v); break;
                case "settle": config.settleMillis(v); break;
                case "readTimeout": config.timeouts(2000, (int) v); break;
                case "maxRejected": config.keep((int) v, 64); break;
                case "maxPending": config.keep(16, (int) v); break;
                default: throw new IllegalArgumentException(kv[0]);
            }
        }
        StringBuilder out = new StringBuilder("{\"caller\": ").append(quote(Thread.currentThread().getName()));
        Future<TombstoneUploader.Summary> first = TombstoneUploader.start(config);
        // Nothing of the run may happen on this thread: it is back before the run could end.
        boolean doneAtReturn = first.isDone();
        out.append(", \"done_at_return\": ").append(doneAtReturn);
        if (args[0].equals("overlap")) {
            out.append(", \"second\": ").append(json(TombstoneUploader.start(config).get()));
        }
        out.append(", \"first\": ").append(json(first.get())).append("}");
        System.out.println(out);
    }

    private static String json(TombstoneUploader.Summary s) {
        StringBuilder events = new StringBuilder("[");
        for (String e : s.events) events.append(events.length() > 1 ? ", " : "").append(quote(e));
        return "{\"uploaded\": " + s.uploaded + ", \"rejected\": " + s.rejected + ", \"kept\": " + s.kept
                + ", \"stopped\": " + (s.stoppedBy == null ? "null" : quote(s.stoppedBy)) + ", \"thread\": "
                + quote(s.thread) + ", \"events\": " + events + "]}";
    }

    private static String quote(String text) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') {
                b.append('\\').append(c);
            } else if (c < 0x20) {
                b.append(String.format("\\u%04x", (int) c));
            } else {
                b.append(c);
            }
        }
        return b.append('"').toString();
    }
}
