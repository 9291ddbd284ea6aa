# nginx for the front-end pages (frontend/www) in front of the service, for
# scripts/run and the browser tests. Source this file; it defines
# render_nginx. The nginx of a folder DIR runs in the foreground with
#   nginx -p DIR -c DIR/nginx.conf -e DIR/error.log

frontend_src() {
  (cd "$(dirname "${BASH_SOURCE[0]}")/../../frontend" && pwd)
}

# Text for the right-hand side of a sed s||| command.
sed_escape() {
  printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'
}

# The folder of pages nginx serves: frontend/www itself, unless nginx's
# workers (www-data when started as root) cannot read it, as in a checkout
# under a private home folder; then a copy under /var/tmp/latchkey-www.
pages_dir() {
  local www
  www="$(frontend_src)/www"
  if [ "$(id -u)" -eq 0 ] && ! runuser -u www-data -- test -r "$www/signin.html" 2>/dev/null; then
    local copy
    copy="/var/tmp/latchkey-www/$(printf '%s' "$www" | sha256sum | cut -c1-16)"
    rm -rf "$copy"
    mkdir -p "$copy"
    cp -R "$www/." "$copy/"
    chmod 755 /var/tmp/latchkey-www
    chmod -R a+rX "$copy"
    www=$copy
  fi
  echo "$www"
}

# render_nginx DIR PORT SERVICE: writes DIR/nginx.conf and
# DIR/servers/latchkey.conf for an nginx that listens on PORT of the loopback
# addresses (127.0.0.1, and ::1 where the machine has it) and passes /oauth/
# and /api/ to SERVICE (host:port). Further servers may be put in
# DIR/servers/ before nginx starts.
render_nginx() {
  local dir=$1 port=$2 service=$3 src www user="" listen
  src=$(frontend_src)
  www=$(pages_dir)
  mkdir -p "$dir/servers" "$dir/tmp"
  dir=$(cd "$dir" && pwd)
  # As root the master keeps root and the workers drop to www-data.
  if [ "$(id -u)" -eq 0 ]; then user="user www-data;"; fi
  listen="listen 127.0.0.1:$port;"
  if grep -qs ' lo$' /proc/net/if_inet6 && grep -qs '^0\{31\}1 ' /proc/net/if_inet6; then
    listen="$listen listen [::1]:$port;"
  fi
  sed -e "s|@STATE@|$(sed_escape "$dir")|g" -e "s|@USER@|$(sed_escape "$user")|g" \
    "$src/nginx/nginx.conf" > "$dir/nginx.conf"
  sed -e "s|@LISTEN@|$(sed_escape "$listen")|g" -e "s|@ROOT@|$(sed_escape "$www")|g" \
    -e "s|@SERVICE@|$(sed_escape "$service")|g" \
    -e "s|@HEADERS@|$(sed_escape "$src/nginx/security-headers.conf")|g" \
    -e "s|@PROXY@|$(sed_escape "$src/nginx/proxy.conf")|g" \
    "$src/nginx/latchkey.conf" > "$dir/servers/latchkey.conf"
}
