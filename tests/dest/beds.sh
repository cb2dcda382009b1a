#!/usr/bin/env bash
# Starts one test bed server from the tree scripts/dest-tree unpacks, in a
# private configuration, on a loopback port:
#
#   beds.sh KIND DIR PORT      KIND: smtp, webdav or sftp
#
# DIR (empty, made by the caller) receives the configuration, a test CA
# (DIR/ca.pem), the server's files and:
#   DIR/pid       the server's process id (the caller stops it)
#   DIR/user      the account the server runs as (nobody when run as root)
#   DIR/full/     a 256 KiB file system, when run as root (a mount namespace
#                 of the server's own); else DIR/full-none exists
#   smtp:   DIR/mail/inbox (mbox); login scanner, password secret; STARTTLS
#   webdav: https, files in DIR/dav (DIR/dav/full the full one); login
#           scanner, password secret; /busy/ always answers 503
#   sftp:   DIR/files (DIR/files/full); the client key DIR/client_key, the
#           host's line for a known-hosts file in DIR/known_hosts
# The server stays in the foreground of its own process; the script waits at
# most 10 s for the port to accept, then returns 0, or 1 with the server's
# output. Needs: BED_TREE (the dest tree), BED_SHIM (bed_accounts_shim.so).
set -euo pipefail
kind=$1 dir=$2 port=$3
tree=${BED_TREE:?} shim=${BED_SHIM:?}
cd "$dir"
dir=$(pwd)

# As root the servers run as nobody: none of them needs privileges here.
if [ "$(id -u)" -eq 0 ]; then
  user=nobody group=$(id -gn nobody)
  as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups)
else
  user=$(id -un) group=$(id -gn)
  as_user=()
fi
echo "$user" >user

# The test CA and the server's certificate for 127.0.0.1 and localhost.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=pmscan test CA" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
  -subj "/CN=localhost" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile san.ext -out server.pem >/dev/null 2>&1

case "$kind" in
smtp)
  mkdir -p spool log mail
  cat >exim.conf <<EOF
keep_environment = LD_PRELOAD
exim_path = $tree/sbin/exim4
exim_user = $user
exim_group = $group
never_users =
trusted_users = $user
primary_hostname = localhost
spool_directory = $dir/spool
log_file_path = $dir/log/%slog
local_interfaces = 127.0.0.1
daemon_smtp_ports = $port
tls_advertise_hosts = *
tls_certificate = $dir/server.pem
tls_privatekey = $dir/server.key
acl_smtp_rcpt = check_rcpt
acl_smtp_data = accept
begin acl
check_rcpt:
  accept authenticated = *
  deny message = authentication required
begin routers
all:
  driver = accept
  transport = inbox
begin transports
inbox:
  driver = appendfile
  file = $dir/mail/inbox
  user = $user
begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_set_id = \$auth2
  server_advertise_condition = \${if def:tls_in_cipher}
  server_condition = \${if and {{eq{\$auth2}{scanner}}{eq{\$auth3}{secret}}}}
EOF
  # -bdf: the daemon in the foreground; -odi: delivered at once.
  server=(env LD_PRELOAD="$shim" "$tree/sbin/exim4" -C "$dir/exim.conf" -bdf -odi -oX "$port")
  data=mail
  ;;
webdav)
  mkdir -p dav logs
  m=$tree/lib/apache2/modules
  printf 'scanner:%s\n' "$(openssl passwd -apr1 secret)" >htpasswd
  cat >httpd.conf <<EOF
ServerRoot $dir
PidFile $dir/httpd.pid
Listen 127.0.0.1:$port
ServerName localhost
User $user
Group $group
ErrorLog $dir/logs/error.log
LogLevel warn
LoadModule mpm_event_module $m/mod_mpm_event.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authn_file_module $m/mod_authn_file.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule auth_basic_module $m/mod_auth_basic.so
LoadModule dav_module $m/mod_dav.so
LoadModule dav_fs_module $m/mod_dav_fs.so
LoadModule ssl_module $m/mod_ssl.so
LoadModule socache_shmcb_module $m/mod_socache_shmcb.so
LoadModule alias_module $m/mod_alias.so
SSLEngine on
SSLCertificateFile $dir/server.pem
SSLCertificateKeyFile $dir/server.key
DavLockDB $dir/davlock
DocumentRoot $dir/dav
# A collection whose server is always busy, for the tries.
Redirect 503 /busy
<Directory $dir/dav>
  Dav On
  AuthType Basic
  AuthName scans
  AuthUserFile $dir/htpasswd
  Require valid-user
</Directory>
EOF
  # Apache changes to User itself; it starts as whoever runs this.
  server=("$tree/sbin/apache2" -f "$dir/httpd.conf" -DFOREGROUND)
  as_user=()
  data=dav
  ;;
sftp)
  mkdir -p files
  ssh-keygen -q -t ed25519 -N '' -f host_key
  ssh-keygen -q -t ed25519 -N '' -f client_key
  cp client_key.pub authorized_keys
  printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 host_key.pub)" >known_hosts
  cat >sshd_config <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
ForceCommand internal-sftp
AllowTcpForwarding no
X11Forwarding no
EOF
  # sshd insists on being started by its absolute path.
  server=(env LD_PRELOAD="$shim" "$tree/sbin/sshd" -D -e -f "$dir/sshd_config")
  data=files
  ;;
*)
  echo "beds.sh: unknown kind $kind" >&2
  exit 2
  ;;
esac
mkdir -p "$data/full"
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$user:$group" "$dir"
  chmod 755 "$dir"
fi

# A mount namespace of the server's own holds the small file system. Only
# root makes one: in a user namespace the servers would see themselves as
# root and refuse to run.
ns=()
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  ns=(unshare -m --propagation private)
fi
if [ ${#ns[@]} -gt 0 ]; then
  mount_full="mount -t tmpfs -o size=256k,mode=0755 tmpfs '$dir/$data/full' &&"
  mount_full+=" chown $user:$group '$dir/$data/full' 2>/dev/null;"
else
  mount_full=""
  echo "no mount namespace could be made" >full-none
fi
# Every step execs the next: the pid is the server's.
"${ns[@]}" sh -c "$mount_full exec \"\$@\"" sh "${as_user[@]}" "${server[@]}" \
  >server.log 2>&1 </dev/null &
pid=$!
echo "$pid" >pid

for _ in $(seq 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "beds.sh: the $kind server ended at start:" >&2
    cat server.log >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    exit 0
  fi
  sleep 0.1
done
echo "beds.sh: the $kind server did not listen on $port within 10 s:" >&2
cat server.log >&2
exit 1
