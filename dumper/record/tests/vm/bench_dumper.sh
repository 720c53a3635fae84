#!/bin/sh
exec /opt/sovrek/bin/unw_bench_run "$BENCH_FILE" dumper /opt/sovrek/bin/sovrek_dumper
