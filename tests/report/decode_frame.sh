#!/usr/bin/env bash
# Decodes one analytics frame with standard tools only, as an independent
# check of the installer's encoder:
#   decode_frame.sh FRAME_FILE PRIVATE_KEY_PEM OUT_FILE
# Reads the socket package's attributes and body from the frame, unwraps
# "vir_key" with `openssl pkeyutl`, deciphers the body with
# `openssl enc -aes-128-cbc` (key and IV both the session key; the standard
# fill is checked and removed) and gunzips it with `gzip -d` into OUT_FILE:
# the serialised request. Prints the attributes as KEY=VALUE lines.
set -euo pipefail
frame=$1 key=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t b < <(od -An -v -tu1 "$frame" | tr -s ' ' '\n' | sed '/^$/d')
n=${#b[@]}
fail() { echo "decode_frame: $*" >&2; exit 1; }
(( n >= 4 )) || fail "frame of $n bytes"
(( b[0] * 256 + b[1] == n )) || fail "length field $(( b[0] * 256 + b[1] )) for $n bytes"
(( b[n - 2] == 13 && b[n - 1] == 10 )) || fail "frame does not end in CR LF"
pos=2

# field_head: sets type and tag, moves past it
field_head() {
  local h=${b[pos]}
  type=$(( h & 15 )) tag=$(( h >> 4 ))
  pos=$(( pos + 1 ))
  if (( tag == 15 )); then tag=${b[pos]}; pos=$(( pos + 1 )); fi
}
# an integer field: sets value (unsigned is enough for counts and lengths)
integer() {
  field_head
  local size
  case $type in
    12) value=0; return ;;
    0) size=1 ;; 1) size=2 ;; 2) size=4 ;; 3) size=8 ;;
    *) fail "integer of type $type at byte $pos" ;;
  esac
  value=0
  for (( i = 0; i < size; i++ )); do value=$(( value * 256 + b[pos + i] )); done
  pos=$(( pos + size ))
}
# a text field: sets start and length, moves past it
text() {
  field_head
  case $type in
    6) length=${b[pos]}; pos=$(( pos + 1 )) ;;
    7) length=$(( ((b[pos] * 256 + b[pos + 1]) * 256 + b[pos + 2]) * 256 + b[pos + 3] )); pos=$(( pos + 4 )) ;;
    *) fail "text of type $type at byte $pos" ;;
  esac
  start=$pos
  pos=$(( pos + length ))
}
bytes_of() { tail -c +$(( $1 + 1 )) "$frame" | head -c "$2"; }

field_head
(( type == 8 && tag == 0 )) || fail "attributes are not a map at tag 0"
integer
pairs=$value
for (( p = 0; p < pairs; p++ )); do
  text; k=$(bytes_of "$start" "$length")
  text; v=$(bytes_of "$start" "$length")
  echo "$k=$v"
  [ "$k" = vir_key ] && printf '%s' "$v" > "$work/vir_key"
done
field_head
(( type == 13 && tag == 1 )) || fail "body is not a byte list at tag 1"
(( b[pos] == 0 )) || fail "byte list without its char head"
pos=$(( pos + 1 ))
integer
bytes_of "$pos" "$value" > "$work/body"
(( pos + value + 2 == n )) || fail "bytes left after the body"

base64 -d < "$work/vir_key" > "$work/wrapped"
openssl pkeyutl -decrypt -inkey "$key" -pkeyopt rsa_padding_mode:pkcs1 -in "$work/wrapped" -out "$work/session"
hex=$(od -An -v -tx1 "$work/session" | tr -d ' \n')
(( ${#hex} == 32 )) || fail "session key of ${#hex} hex digits"
openssl enc -d -aes-128-cbc -K "$hex" -iv "$hex" -in "$work/body" -out "$work/gz"
gzip -dc < "$work/gz" > "$out"
