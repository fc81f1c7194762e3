# SPDX-License-Identifier: MIT
# Common option words of the lab's server scripts (kea.sh, iscdhcpd.sh,
# udhcpd.sh), sourced after lab.sh's lab_server_args. Each script turns the
# parsed values into its own configuration language, so a test can ask every
# server for the same lease with the same words:
#   --lease N      lease time (Kea also takes --valid N)
#   --renew N      T1 sent as option 58      --rebind N   T2 sent as option 59
#   --router A     option 3                  --dns A[,B]  option 6
#   --domain D     option 15                 --search "a.example b.example"  option 119
#   --csr "DEST/LEN,GW ..."  option 121      --mtu N      option 26
#   --hostname H   option 12 for every client
#   --host MAC,ADDR  fixed address for one client
#   --range START,END  pool (also "START - END")
#   --nak-foreign  (the default) answer a request for a foreign address with NAK
srv_lease=600 srv_renew= srv_rebind= srv_router= srv_dns= srv_domain= srv_search=
srv_csr= srv_mtu= srv_hostname= srv_hosts=() srv_range_start= srv_range_end=
srv_extra=()

# Parses the common words from "$@"; unknown words go to srv_extra.
srv_parse_options() {
	srv_range_start=$LAB_POOL_START srv_range_end=$LAB_POOL_END
	while [ $# -gt 0 ]; do
		case $1 in
		--lease|--valid) srv_lease=$2 ;;
		--renew) srv_renew=$2 ;;
		--rebind) srv_rebind=$2 ;;
		--router) srv_router=$2 ;;
		--dns) srv_dns=$2 ;;
		--domain) srv_domain=$2 ;;
		--search) srv_search=$2 ;;
		--csr) srv_csr=$2 ;;
		--mtu) srv_mtu=$2 ;;
		--hostname) srv_hostname=$2 ;;
		--host) srv_hosts+=("$2") ;;
		--range)
			local r=${2// /}
			r=${r/-/,}
			srv_range_start=${r%%,*} srv_range_end=${r#*,} ;;
		--nak-foreign) shift; continue ;;
		*) srv_extra+=("$1" "${2:-}") ;;
		esac
		shift 2
	done
}

# "10.1.0.0/16,192.0.2.1" -> "16 10 1 192 0 2 1": the option 121 bytes of one
# route (prefix length, significant destination bytes, gateway).
srv_csr_bytes() {
	local entry=$1 dest len gw
	dest=${entry%%/*} len=${entry#*/}; len=${len%%,*} gw=${entry#*,}
	local -a d g
	IFS=. read -r -a d <<<"$dest"
	IFS=. read -r -a g <<<"$gw"
	local n=$(( (len + 7) / 8 )) out="$len" i
	for ((i = 0; i < n; i++)); do out+=" ${d[i]}"; done
	echo "$out ${g[*]}"
}
