# Sourced: notify_test_ca DIR makes a test CA ("ca"), a server certificate for localhost ("good"),
# one for another name ("other") and one for localhost from a CA nobody trusts ("rogue"); and, from
# "ca" for localhost, ones with usage extensions: for server authentication ("serverusage", signing
# and key encipherment), for client authentication only ("clientonly"), and for server
# authentication with a key usage that does not sign ("nosign").
notify_test_ca() {
    local dir=$1
    _ca() {
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$1.key" -subj "/CN=Quorvesti test $1" -days 30 \
            -sha256 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
            -out "$dir/$1.crt" 2>/dev/null
    }
    _cert() {  # name host ca [extension line]...
        local name=$1 host=$2 ca=$3
        shift 3
        openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -subj "/CN=$host" -out "$dir/$name.csr" 2>/dev/null &&
        printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$host" >"$dir/$name.ext" &&
        { [ $# = 0 ] || printf '%s\n' "$@" >>"$dir/$name.ext"; } &&
        openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$ca.crt" -CAkey "$dir/$ca.key" -CAcreateserial -days 30 \
            -sha256 -extfile "$dir/$name.ext" -out "$dir/$name.crt" 2>/dev/null
    }
    _ca ca && _ca rogueca && _cert good localhost ca && _cert other other.test ca && _cert rogue localhost rogueca &&
    _cert serverusage localhost ca keyUsage=critical,digitalSignature,keyEncipherment extendedKeyUsage=serverAuth &&
    _cert clientonly localhost ca keyUsage=critical,digitalSignature,keyEncipherment extendedKeyUsage=clientAuth &&
    _cert nosign localhost ca keyUsage=critical,keyEncipherment extendedKeyUsage=serverAuth
}
