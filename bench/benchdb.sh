# Sourced by the bench scripts: make_bench_db MONSERVER DB makes the
# benchmark database, 1,000 destinations with eight hosts each, that the
# current user may view and edit.
make_bench_db() {
  "$1" init --db "$2" >/dev/null 2>&1
  sqlite3 "$2" <<'SQL'
WITH RECURSIVE
  n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999),
  h(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM h WHERE j < 8)
INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR)
SELECT i, 'SERVER_' || i, substr('TWM', i % 3 + 1, 1), 'Event destination number ' || i,
       (SELECT group_concat('host' || j || '-' || i || '.example.net', ',') FROM h),
       (SELECT group_concat(7100 + j, ',') FROM h),
       CASE i WHEN 0 THEN 'Y' ELSE 'N' END
FROM n;
SQL
}
