/* SPDX-License-Identifier: MIT */
/*
 * The public header as a C99 host sees it: it must compile as strict C99
 * with every warning an error, and every exported function and variable
 * must resolve against the shared library alone. A few calls check that
 * the library behaves the same through its exported entry points.
 */
#include <varnel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Builds two tables that pair each listed export's name with its address, so an export the library
   lacks should already stop the program from linking or loading. The main function then walks both
   tables looking for null addresses and goes on to make a few real calls with known answers. Each
   result goes through one helper, which counts failures in a shared counter, and that counter
   alone decides the exit status. */
typedef void (*any_function)(void);

/* Functions get their own pointer type and table because ISO C defines no conversion from a
   function pointer to void *. The cast address is only compared with NULL; calling through it
   would need the real type back. */
#define FN(name) {#name, (any_function)name}
#define VAR(name) {#name, (const void *)&name}

static const struct {
	const char *name;
	any_function address;
} functions[] = {
	FN(add_address),
	FN(add_route),
	FN(arp_claim),
	FN(change_route),
	FN(checksum),
	FN(closeQtLoggerSocket),
	FN(close_fds),
	FN(close_on_exec),
	FN(configure),
	FN(decode_CSR),
	FN(decode_routers),
	FN(decode_routes),
	FN(decode_search),
	FN(decode_sipservers),
	FN(del_address),
	FN(del_route),
	FN(dhcp_add_address),
	FN(dhcp_end_reason),
	FN(dhcp_message),
	FN(dhcp_run),
	FN(flush_addresses),
	FN(free_address),
	FN(free_dhcp),
	FN(free_route),
	FN(get_address),
	FN(get_duid),
	FN(get_line),
	FN(get_mtu),
	FN(get_netmask),
	FN(get_packet),
	FN(get_time),
	FN(has_address),
	FN(hwaddr_aton),
	FN(hwaddr_ntoa),
	FN(inet_cidrtoaddr),
	FN(inet_ntocidr),
	FN(initQtLoggerSocket),
	FN(ipv4ll_get_address),
	FN(logGatewayToFile),
	FN(logLoggerToQt),
	FN(logSendToQt),
	FN(logToQt),
	FN(logger),
	FN(logtolevel),
	FN(make_dhcp_packet),
	FN(open_socket),
	FN(parse_dhcpmessage),
	FN(read_info),
	FN(read_interface),
	FN(route_netmask),
	FN(sendToQt),
	FN(send_message),
	FN(send_netlink),
	FN(send_packet),
	FN(setInterfaceName),
	FN(setSocketName),
	FN(set_mtu),
	FN(setloglevel),
	FN(setlogprefix),
	FN(setup_packet_filters),
	FN(signal_exists),
	FN(signal_fd),
	FN(signal_init),
	FN(signal_read),
	FN(signal_reset),
	FN(signal_setup),
	FN(srandomdev),
	FN(strlcpy),
	FN(uptime),
	FN(valid_dhcp_packet),
	FN(write_info),
	FN(writepid),
	FN(xmalloc),
	FN(xrealloc),
	FN(xstrdup),
	FN(xzalloc),
};

static const struct {
	const char *name;
	const void *address;
} variables[] = {
	VAR(dhcp_messages),
	VAR(ipv4_bcast_addr),
	VAR(socketName),
	VAR(interfaceName),
	VAR(sockfd),
	VAR(retval),
	VAR(mesg),
	VAR(ns),
	VAR(prioritynames),
	VAR(facilitynames),
};

static int failures;

/* Reports and carries on, so one run shows every failed check. */
static void check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "FAILED: %s\n", what);
		failures++;
	}
}

int main(void)
{
	size_t i;
	char buffer[8];
	struct timeval tv;

	for (i = 0; i < sizeof functions / sizeof functions[0]; i++)
		check(functions[i].address != NULL, functions[i].name);
	for (i = 0; i < sizeof variables / sizeof variables[0]; i++)
		check(variables[i].address != NULL, variables[i].name);

	/* The return value is the full source length, 9, while the 8-byte buffer keeps 7 characters
	   and the terminator. */
	check(strlcpy(buffer, "interface", sizeof buffer) == 9 && strcmp(buffer, "interfa") == 0,
	      "strlcpy cuts to the buffer");
	check(logtolevel("WARNING") == 4 && logtolevel("12") == 12, "logtolevel");
	check(strcmp(prioritynames[0].c_name, "alert") == 0, "prioritynames");
	check(retval == -1, "retval starts with the gate closed");
	check(dhcp_end_reason() == DHCP_END_NONE, "no run has ended yet");
	check(setInterfaceName("eth0") == 4 && strcmp(interfaceName, "eth0") == 0,
	      "setInterfaceName");
	/* Impossible values first: a field that get_time left unwritten would fail the range checks
	   below. */
	tv.tv_sec = -1;
	tv.tv_usec = -1;
	check(get_time(&tv) == 0 && tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000,
	      "get_time fills this host's struct timeval");
	/* Taken after get_time, so a second may tick over in between: 99 then 100 still passes. */
	check(uptime() >= 0 && (long long)uptime() - (long long)tv.tv_sec <= 1, "uptime");
	free(xstrdup("lease"));

	if (failures == 0)
		printf("%u functions and %u variables resolved\n",
		       (unsigned)(sizeof functions / sizeof functions[0]),
		       (unsigned)(sizeof variables / sizeof variables[0]));
	/* Exit statuses keep only the low 8 bits, so returning the raw count would make 256 failures
	   look like success. */
	return failures == 0 ? 0 : 1;
}
