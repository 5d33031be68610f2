#!/bin/bash
# OpenLDAP slapd 2.5 on loopback for the directory log-in: a private cn=config, a test CA and server
# certificate made at set-up, plain LDAP (StartTLS offered) on KV_LDAP_PORT and LDAP over TLS on
# KV_LDAPS_PORT. Bind requests are logged (stats level) to $LDIR/slapd.log.
#   database 1: dc=example,dc=test with uid=alice,ou=people (password LDAP_USERPW)
#   database 2: suffix cn=bob@example.test, a DN that is also an e-mail address; its root DN binds with
#               LDAP_BOBPW (slapd refuses name@domain bind names that are not DNs)
# Files for clients: $LDIR/tls/ca.pem (the CA that signed the server), $LDIR/tls/other-ca.pem (a CA that
# did not). Variables: STATE, LDIR, KV_LDAP_PORT, KV_LDAPS_PORT, LDAP_BASE, LDAP_ADMINPW, LDAP_USERPW, LDAP_BOBPW.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
LDIR=${LDIR:-$STATE/ldap}
KV_LDAPS_PORT=${KV_LDAPS_PORT:-50636}
BASE=${LDAP_BASE:-dc=example,dc=test}
ADMINPW=${LDAP_ADMINPW:-adminpw}; USERPW=${LDAP_USERPW:-alicepw}; BOBPW=${LDAP_BOBPW:-bobpw}
probe() { ldapsearch -x -H "ldap://127.0.0.1:$KV_LDAP_PORT/" -s base -b "" namingContexts >/dev/null 2>&1; }

make_tls() {
  local t=$LDIR/tls; mkdir -p "$t"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=kv test CA" \
    -keyout "$t/ca.key" -out "$t/ca.pem" >/dev/null 2>&1
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=kv other CA" \
    -keyout "$t/other-ca.key" -out "$t/other-ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$t/server.key" -out "$t/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > "$t/ext.cnf"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial -days 3650 \
    -extfile "$t/ext.cnf" -out "$t/server.pem" >/dev/null 2>&1
  chmod 600 "$t"/*.key
}

setup() {
  rm -rf "$LDIR"; mkdir -p "$LDIR/slapd.d" "$LDIR/db" "$LDIR/db-bob"
  make_tls
  cat > "$LDIR/config.ldif" <<LDIF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $LDIR/slapd.pid
olcTLSCACertificateFile: $LDIR/tls/ca.pem
olcTLSCertificateFile: $LDIR/tls/server.pem
olcTLSCertificateKeyFile: $LDIR/tls/server.key

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/nis.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: {0}to * by dn.exact=gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth manage by * none

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcSuffix: $BASE
olcRootDN: cn=admin,$BASE
olcRootPW: $(slappasswd -s "$ADMINPW")
olcDbDirectory: $LDIR/db
olcDbIndex: objectClass eq
olcDbIndex: uid eq
olcAccess: {0}to attrs=userPassword by self write by anonymous auth by * none
olcAccess: {1}to * by self read by users read by * none

dn: olcDatabase={2}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {2}mdb
olcSuffix: cn=bob@example.test
olcRootDN: cn=bob@example.test
olcRootPW: $(slappasswd -s "$BOBPW")
olcDbDirectory: $LDIR/db-bob
LDIF
  cat > "$LDIR/data.ldif" <<LDIF
dn: $BASE
objectClass: top
objectClass: dcObject
objectClass: organization
o: Example Org
dc: $(echo "$BASE" | sed 's/^dc=\([^,]*\).*/\1/')

dn: ou=people,$BASE
objectClass: organizationalUnit
ou: people

dn: uid=alice,ou=people,$BASE
objectClass: inetOrgPerson
uid: alice
cn: Alice Example
sn: Example
mail: alice@example.test
userPassword: $(slappasswd -s "$USERPW")
LDIF
  slapadd -n0 -F "$LDIR/slapd.d" -l "$LDIR/config.ldif" >"$LDIR/slapadd.log" 2>&1
  slapadd -n1 -F "$LDIR/slapd.d" -l "$LDIR/data.ldif" >>"$LDIR/slapadd.log" 2>&1
}

case "${1:-start}" in
start)
  prepare_state
  if probe; then echo "slapd already up on $KV_LDAP_PORT"; exit 0; fi
  [ -f "$LDIR/tls/server.pem" ] && [ -d "$LDIR/slapd.d" ] || setup
  # -d stats keeps slapd in the foreground and writes every bind to the log.
  setsid slapd -F "$LDIR/slapd.d" -d stats \
    -h "ldap://127.0.0.1:$KV_LDAP_PORT/ ldaps://127.0.0.1:$KV_LDAPS_PORT/" >>"$LDIR/slapd.log" 2>&1 < /dev/null &
  wait_until 30 probe
  echo "slapd ready on $KV_LDAP_PORT (ldaps $KV_LDAPS_PORT)" ;;
stop)
  if [ -f "$LDIR/slapd.pid" ]; then
    kill "$(cat "$LDIR/slapd.pid")" 2>/dev/null || true
    for _ in $(seq 100); do [ -f "$LDIR/slapd.pid" ] || break; sleep 0.05; done
  fi ;;
*) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
