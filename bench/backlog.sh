#!/usr/bin/env bash
# A backlog of N GDT files handled in one start-up run against the lab-service simulator
# (PRINT_COMMAND=true), beside a shell loop making the same two requests per file with curl.
# Usage: backlog.sh PROGRAM LABSIM PKI_DIR PORT [N]
set -euo pipefail
source "$(dirname "$0")/whole_process.sh"
start_order_bench "$@"
count=${5:-1000}

write_gdt_files "$work/gdt" "$count"
write_env "$work/run" "$work/gdt" "$work/pdf" "$token"
start_display

cd "$work/run"
/usr/bin/time -f "%e %M" -o "$work/time" "$program" 2> /dev/null
read -r seconds rss_kb < "$work/time"
left=$(ls "$work/gdt" | wc -l)
stored=$(ls "$work/pdf" | wc -l)
echo "viduvorori: $count files in $seconds s ($(python3 -c "print(round($count/$seconds))") files/s), peak RSS $((rss_kb / 1024)) MiB, $stored PDFs stored, $left GDT files left"

body='{"patientBirthday":"1961-04-03","patientFamilyName":"Müller","patientGivenName":"Jürgen","patientNumber":"1","sex":"MALE"}'
start=$(date +%s.%N)
for i in $(seq "$count"); do
  id=$(curl -s --cacert "$pki/ca.pem" -H "authorization: Bearer $token" \
         -H "content-type: application/json" -d "$body" \
         "https://localhost:$port/v1/samplenumber" | grep -o '"sampleId":"[^"]*"' | cut -d'"' -f4)
  curl -s --cacert "$pki/ca.pem" -H "authorization: Bearer $token" \
    -o "$work/curl.pdf" "https://localhost:$port/v1/samplenumber/$id/pdf"
done
end=$(date +%s.%N)
python3 -c "s=$end-$start; print(f'curl loop:  $count files in {s:.2f} s ({$count/s:.0f} files/s)')"
