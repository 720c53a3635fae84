# collector tests (filled in below)
