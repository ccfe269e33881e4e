#!/usr/bin/env bash
# Test databases: a PostgreSQL 15 and a MariaDB server from Debian's packages, each in a temporary
# data directory on a free loopback port.
#   start         installs and starts both, prints the exports of their URLs for the tests
#   stop          stops both and removes their data
#   kill NAME     stops the server postgres or mariadb at once, as a crash would
#   revive NAME   starts it again on the same data and port
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
state="$root/build/databases"
pg_bin=/usr/lib/postgresql/15/bin

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
as_postgres() { runuser -u postgres -- "$@"; }

pg_start() {
  as_postgres "$pg_bin/pg_ctl" -D "$dir/pg" -w -t 60 -l "$dir/pg/server.log" \
    -o "-p $pg_port -k $dir/pg -c listen_addresses=127.0.0.1" start >/dev/null
}

mariadb_start() {
  setsid mariadbd --no-defaults --datadir="$dir/mariadb" --user=root --socket="$dir/mariadb.sock" \
    --port="$mariadb_port" --bind-address=127.0.0.1 --pid-file="$dir/mariadb.pid" \
    --log-error="$dir/mariadb.log" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$dir/mariadb.sock" -u root ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "mariadb did not start; its log:" >&2
  cat "$dir/mariadb.log" >&2
  return 1
}

load_state() {
  [ -f "$state/env" ] || { echo "no test databases are running" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$state/env"
}

start() {
  [ -f "$state/env" ] && stop
  "$root/scripts/system-deps.sh" postgresql mariadb-server >&2
  dir=$(mktemp -d /tmp/vorel-databases.XXXXXX)
  chmod 755 "$dir"
  pg_port=$(free_port)
  mariadb_port=$(free_port)
  mkdir -p "$state"
  cat >"$state/env" <<EOT
dir=$dir
pg_port=$pg_port
mariadb_port=$mariadb_port
EOT

  mkdir "$dir/pg" && chown postgres:postgres "$dir/pg"
  as_postgres "$pg_bin/initdb" -D "$dir/pg" -A trust -U postgres >/dev/null
  pg_start
  psql() { as_postgres "$pg_bin/psql" -q -h 127.0.0.1 -p "$pg_port" -U postgres -v ON_ERROR_STOP=1 "$@"; }
  psql -d postgres -c "CREATE DATABASE vorel" -c "CREATE DATABASE vorel_empty" -c "CREATE ROLE reader LOGIN" >/dev/null

  mkdir "$dir/mariadb"
  mariadb-install-db --no-defaults --datadir="$dir/mariadb" --user=root \
    --auth-root-authentication-method=socket >/dev/null 2>&1
  mariadb_start
  mariadb --no-defaults --socket="$dir/mariadb.sock" -u root -e "
    CREATE DATABASE vorel;
    CREATE USER 'vorel'@'127.0.0.1' IDENTIFIED BY 'vorel';
    GRANT ALL ON vorel.* TO 'vorel'@'127.0.0.1';"

  echo "export VOREL_TEST_POSTGRES=postgres://postgres@127.0.0.1:$pg_port/vorel"
  echo "export VOREL_TEST_POSTGRES_READER=postgres://reader@127.0.0.1:$pg_port/vorel"
  echo "export VOREL_TEST_POSTGRES_READER_EMPTY=postgres://reader@127.0.0.1:$pg_port/vorel_empty"
  echo "export VOREL_TEST_MARIADB=mysql://vorel:vorel@127.0.0.1:$mariadb_port/vorel"
  echo "export VOREL_TEST_DATABASES=$root/scripts/databases.sh"
}

stop() {
  [ -f "$state/env" ] || return 0
  load_state
  if [ -f "$dir/pg/postmaster.pid" ]; then
    as_postgres "$pg_bin/pg_ctl" -D "$dir/pg" -m fast -w stop >/dev/null 2>&1 || true
  fi
  if [ -S "$dir/mariadb.sock" ]; then
    mariadb-admin --no-defaults --socket="$dir/mariadb.sock" -u root shutdown >/dev/null 2>&1 || true
  fi
  if [ -f "$dir/mariadb.pid" ]; then
    kill -9 "$(cat "$dir/mariadb.pid")" 2>/dev/null || true
  fi
  rm -rf "$dir" "$state/env"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  kill)
    load_state
    case "${2:-}" in
      postgres) as_postgres "$pg_bin/pg_ctl" -D "$dir/pg" -m immediate -w stop >/dev/null ;;
      mariadb)
        pid=$(cat "$dir/mariadb.pid")
        kill -9 "$pid"
        while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
        rm -f "$dir/mariadb.pid" "$dir/mariadb.sock"
        ;;
      *) echo "usage: $0 kill postgres|mariadb" >&2; exit 2 ;;
    esac
    ;;
  revive)
    load_state
    case "${2:-}" in
      postgres) pg_start ;;
      mariadb) mariadb_start ;;
      *) echo "usage: $0 revive postgres|mariadb" >&2; exit 2 ;;
    esac
    ;;
  *) echo "usage: $0 start|stop|kill NAME|revive NAME" >&2; exit 2 ;;
esac
