# Sourced: notify_test_ca DIR makes a test CA ("ca"), a server certificate for localhost ("good"),
# one for another name ("other") and one for localhost from a CA nobody trusts ("rogue").
notify_test_ca() {
    local dir=$1
    _ca() {
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$1.key" -subj "/CN=Quorvesti test $1" -days 30 \
            -sha256 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
            -out "$dir/$1.crt" 2>/dev/null
    }
    _cert() {  # name host ca
        openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$1.key" -subj "/CN=$2" -out "$dir/$1.csr" 2>/dev/null &&
        printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$2" >"$dir/$1.ext" &&
        openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$3.crt" -CAkey "$dir/$3.key" -CAcreateserial -days 30 \
            -sha256 -extfile "$dir/$1.ext" -out "$dir/$1.crt" 2>/dev/null
    }
    _ca ca && _ca rogueca && _cert good localhost ca && _cert other other.test ca && _cert rogue localhost rogueca
}
