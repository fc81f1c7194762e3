/* SPDX-License-Identifier: MIT */
/*
 * varnel: an IPv4 DHCP client library behind a plain C interface.
 *
 * A host fills one client_options record per interface and calls dhcp_run.
 * Every record below is shared with hosts, so field order and widths are
 * part of the ABI; the library asserts their layouts for i386 and x86_64.
 * This header is valid C99 and C++.
 */
#ifndef VARNEL_H
#define VARNEL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/time.h>

#if defined(VARNEL_BUILDING)
#define VARNEL_API __attribute__((visibility("default")))
#else
#define VARNEL_API
#endif

#if defined(__GNUC__)
#define VARNEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VARNEL_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct pollfd;
struct nlmsghdr;

/* ------------------------------------------------------------------ */
/* Fixed paths                                                         */

#define VARNEL_STATEDIR "/var/lib/varnel"
#define VARNEL_INFOFILE VARNEL_STATEDIR "/varnel-%s.info"
#define VARNEL_DUIDFILE VARNEL_STATEDIR "/varnel.duid"
#define VARNEL_GATEWAYFILE "/var/tmp/gateways_"
#define VARNEL_RESOLVFILE "/etc/resolv.conf"
#define VARNEL_SCRIPT "/etc/varnel.sh"

/* ------------------------------------------------------------------ */
/* Client options: the host-filled configuration of one run.          */
/*
 * The host fills one record per interface and passes it to dhcp_run; the
 * library only reads it, for the whole run, so it must stay valid and
 * unchanged until dhcp_run returns. A zero field means "off" or "none"
 * throughout, so a zeroed record with only `interface` set runs a plain
 * client. Flags are one-byte booleans; addresses are in network order.
 */
typedef struct client_options {
	/* Not read by the library. */
	char reserved0[255];
	/* Interface to run on, NUL-terminated, at most 15 characters. */
	char interface[16];
	/* Host name sent in DISCOVER, REQUEST and INFORM; empty sends none.
	 * At most 64 characters. */
	char hostname[65];
	/* How `hostname` is sent: 0 as option 12; any other value in option 81
	 * (client FQDN), whose flags byte is fqdn & 9 (only 0x01, the server
	 * updates the A record, and 0x08, no update, survive). */
	int32_t fqdn;
	/* Vendor class identifier, option 60, at most 47 characters. */
	char classid[48];
	/* Client identifier. Hexadecimal byte pairs ("01:02:03") are sent as
	 * those bytes, any other text as a 0 byte followed by the text; empty
	 * derives it from the DUID (`use_duid`) or the hardware address. */
	char clientid[48];
	/* User class, option 77: the first `userclass_len` bytes (0 to 255;
	 * 0 sends no option 77). */
	unsigned char userclass[256];
	int32_t userclass_len;
	/* Lease time to ask for, seconds (0: ask for none). In inform mode the
	 * seconds between two informs (0: 3600). */
	uint32_t leasetime;
	/* Seconds for one exchange, from the first DISCOVER until bound, resends
	 * included; 0 means no limit (resends at growing intervals, for
	 * renewals too). 0 or more. */
	int32_t timeout;
	/* Metric of every installed route, 0 or more; above 0 the subnet route
	 * is re-added with it. */
	int32_t metric;
	/* Probe a newly acknowledged address with ARP first; decline it when
	 * another host answers. */
	bool arp_check;
	/* Write the resolver configuration (resolvconf or /etc/resolv.conf)
	 * when the lease carries DNS servers. */
	bool apply_dns;
	/* Not read by the library. */
	bool reserved1;
	/* Install the lease's default routes (and remove them when they go). */
	bool apply_gateway;
	/* When and how to set the system host name:
	 *   0     only when the current name is empty, "(none)" or "localhost";
	 *   1..6  every time a lease is applied;
	 *   0..3  the lease's host name, a reverse lookup of the address when
	 *         the lease has none;
	 *   4..6  the reverse lookup first, the lease's name as the fallback;
	 *   2, 5  a looked-up name loses a known domain;
	 *   3, 6  a looked-up name keeps its first label only.
	 * Above 6 acts as 4, negative values as 1. */
	int32_t hostname_mode;
	/* Apply the lease's interface MTU (or restore the MTU found at start
	 * when the lease has none). */
	bool apply_mtu;
	/* Not read by the library. */
	bool reserved2;
	bool reserved3;
	/* When no server answers, the stored lease is the only fallback: if it
	 * cannot be recalled the run fails, and a recalled lease is applied
	 * rather than replaced by a link-local address. */
	bool last_lease;
	/* Inform mode: only ask for configuration (DHCPINFORM) for an address
	 * the host has: `request_address`, else the stored lease's. */
	bool inform;
	/* Start by asking for the stored lease's address (when
	 * `request_address` is 0). */
	bool request;
	/* Allow an IPv4 link-local address (169.254.0.0/16) when no server
	 * answers, and reuse a stored one after an ARP check. */
	bool ipv4ll;
	/* Build the client identifier from an IAID and the stored DUID. */
	bool use_duid;
	/* Which classless static route options to ask for: 0 or less asks for
	 * option 121, 1 for 121 and 249 (in that order), 2 or more for 249. */
	int32_t classless_routes;
	/* Address to start with in every mode, before any stored lease; 0 for
	 * none. */
	uint32_t request_address; /* network order */
	/* Netmask to use with it; 0 derives the class netmask. */
	uint32_t request_netmask; /* network order */
	/* Leave the configuration in place when the run ends or the lease is
	 * lost. */
	bool persistent;
	/* Never delete an address the client configured before. */
	bool keep_address;
	/* Fork to the background once bound: the foreground dhcp_run returns 0
	 * and writes the child's pid through the pid-file descriptor. */
	bool background;
	/* This call restarts a client that ran in the background: never fork,
	 * start from the stored lease, keep going when a lease cannot be had,
	 * and remove `pidfile` at the end. */
	bool daemonised;
	/* Test mode: print the first offer in the information-file format and
	 * end the run (-1); the host is not changed. */
	bool test;
	/* Hook script run after every change with the information file and
	 * "new", "up" or "down"; null runs none. */
	char *script;
	/* Pid file path; only removed when a background run ends (the library
	 * writes through the host's descriptor, never opens this path). */
	char pidfile[4096];
} client_options;

/* ------------------------------------------------------------------ */
/* Lists: singly linked, insertion order, constant-time append.       */

typedef struct address_entry {
	uint32_t address; /* network order */
	struct address_entry *next;
} address_entry;

typedef struct address_list {
	address_entry *head;
	address_entry **tail_link;
} address_list;

typedef struct route_entry {
	uint32_t destination; /* network order */
	uint32_t netmask;
	uint32_t gateway;
	struct route_entry *next;
} route_entry;

typedef struct route_list {
	route_entry *head;
	route_entry **tail_link;
} route_list;

/* ------------------------------------------------------------------ */
/* Interface record                                                    */

#define VARNEL_HWADDR_LEN 20
#define VARNEL_MTU_MIN 576

typedef struct interface_info {
	char name[16];
	uint16_t family;
	unsigned char hwaddr[VARNEL_HWADDR_LEN];
	uint32_t hwlen;
	bool arpable;
	uint16_t mtu;
	int32_t fd;
	uint32_t buffer_length;
	int32_t listen_fd;
	int32_t socket_protocol;
	char infofile[4096];
	uint16_t previous_mtu;
	uint32_t previous_address; /* network order */
	uint32_t previous_netmask; /* network order */
	route_list *previous_routes;
	int32_t start_uptime;
	unsigned char *clientid;
	uint32_t clientid_len;
} interface_info;

/* ------------------------------------------------------------------ */
/* Lease record                                                        */

typedef struct fqdn_reply {
	uint8_t flags;
	uint8_t rcode1;
	uint8_t rcode2;
	char *name;
} fqdn_reply;

typedef struct dhcp_lease {
	uint32_t serveraddress; /* network order */
	char servername[64];
	uint32_t address;
	uint32_t netmask;
	uint32_t broadcast;
	uint16_t mtu;
	uint32_t leasedfrom;
	uint32_t leasetime;
	uint32_t renewaltime;
	uint32_t rebindtime;
	route_list *routes;
	char *hostname;
	fqdn_reply *fqdn;
	address_list *dnsservers;
	char *dnsdomain;
	char *dnssearch;
	address_list *ntpservers;
	address_list *nisservers;
	char *nisdomain;
	char *sipservers;
	char *message;
	char *rootpath;
	bool frominfo;
} dhcp_lease;

/* ------------------------------------------------------------------ */
/* DHCP on the wire                                                    */

#define DHCP_DISCOVER 1
#define DHCP_OFFER 2
#define DHCP_REQUEST 3
#define DHCP_DECLINE 4
#define DHCP_ACK 5
#define DHCP_NAK 6
#define DHCP_RELEASE 7
#define DHCP_INFORM 8

#define DHCP_SERVER_PORT 67
#define DHCP_CLIENT_PORT 68
#define DHCP_MAGIC 0x63825363
#define DHCP_OPTIONS_LEN 1214
#define DHCP_MESSAGE_MIN_LEN 300

typedef struct dhcpmessage {
	unsigned char op;
	unsigned char htype;
	unsigned char hlen;
	unsigned char hops;
	uint32_t xid;    /* host order, never converted */
	uint16_t secs;   /* network order */
	uint16_t flags;  /* network order */
	uint32_t ciaddr; /* network order */
	uint32_t yiaddr;
	uint32_t siaddr;
	uint32_t giaddr;
	unsigned char chaddr[16];
	unsigned char sname[64];
	unsigned char file[128];
	uint32_t cookie; /* network order */
	unsigned char options[DHCP_OPTIONS_LEN];
} dhcpmessage;

/* IPv4 header without options and UDP header; multi-byte fields big-endian. */
typedef struct dhcp_iphdr {
	uint8_t version_ihl;
	uint8_t tos;
	uint16_t tot_len;
	uint16_t id;
	uint16_t frag_off;
	uint8_t ttl;
	uint8_t protocol;
	uint16_t check;
	uint32_t saddr;
	uint32_t daddr;
} dhcp_iphdr;

typedef struct dhcp_udphdr {
	uint16_t source;
	uint16_t dest;
	uint16_t len;
	uint16_t check;
} dhcp_udphdr;

typedef struct udp_dhcp_packet {
	dhcp_iphdr ip;
	dhcp_udphdr udp;
	dhcpmessage dhcp;
} udp_dhcp_packet;

/* One entry of a code/name table; tables end with { -1, NULL }. */
typedef struct dhcp_message_name {
	int value;
	const char *name;
} dhcp_message_name;

/* ------------------------------------------------------------------ */
/* GUI notices                                                         */

#define QT_STATUS_CONFLICT_CHECK 10
#define QT_STATUS_ACCEPTED 11
#define QT_STATUS_CONFIGURED 12
#define QT_STATUS_LOG 13
#define QT_BLOCK_SIZE 2048

typedef struct qt_message {
	int32_t level;
	int32_t status;
	char ifname[16];
	char text[1024];
} qt_message;

/* syslog priority and facility names; the tables end with { NULL, -1 }. */
typedef struct log_name {
	const char *c_name;
	int c_val;
} log_name;

/* ------------------------------------------------------------------ */
/* Client engine                                                       */

VARNEL_API int dhcp_run(const client_options *options, int *pidfd);

/*
 * How the last dhcp_run of this process ended (since 1.1, node VARNEL_1.1):
 * dhcp_run returns -1 for a stop and a failure alike. The value is set when
 * dhcp_run returns and stays until the next run returns, so any thread may
 * read it afterwards. In the background child, the child's own run.
 */
#define DHCP_END_NONE 0         /* no run has ended yet */
#define DHCP_END_SIGTERM 1      /* stopped by SIGTERM */
#define DHCP_END_SIGINT 2       /* stopped by SIGINT */
#define DHCP_END_SIGHUP 3       /* stopped by SIGHUP (lease released, if one was held) */
#define DHCP_END_LEASE_LOST 4   /* a lease ran out and no server renewed it */
#define DHCP_END_TIMEOUT 5      /* no usable answer within the timeout, no fallback */
#define DHCP_END_SETUP_FAILED 6 /* the run could not start: options, interface,
				   stored lease, signals or privileges */
#define DHCP_END_BACKGROUND 7   /* the foreground process after the fork to the background */
#define DHCP_END_TEST_DONE 8    /* test mode printed its offer */
#define DHCP_END_FAILED 9       /* any other failure during the run (poll, a lease
				   that could not be applied) */
VARNEL_API int dhcp_end_reason(void);

/* Signal pipe */
VARNEL_API int signal_init(void);
VARNEL_API int signal_setup(void);
VARNEL_API int signal_reset(void);
VARNEL_API int signal_fd(void);
VARNEL_API int signal_read(struct pollfd *fd);
VARNEL_API int signal_exists(const struct pollfd *fd);

/* ------------------------------------------------------------------ */
/* DHCP protocol                                                       */

VARNEL_API extern const dhcp_message_name dhcp_messages[];
VARNEL_API const char *dhcp_message(int type);
VARNEL_API ssize_t send_message(const interface_info *iface, const dhcp_lease *lease,
				uint32_t xid, char type, const client_options *options);

VARNEL_API int parse_dhcpmessage(dhcp_lease *lease, const dhcpmessage *message);
VARNEL_API route_list *decode_routes(const unsigned char *data, int length);
VARNEL_API route_list *decode_routers(const unsigned char *data, int length);
VARNEL_API route_list *decode_CSR(const unsigned char *data, int length);
VARNEL_API uint32_t route_netmask(uint32_t destination);
VARNEL_API unsigned int decode_search(const unsigned char *data, int length, char *out);
VARNEL_API char *decode_sipservers(const unsigned char *data, int length);
VARNEL_API bool dhcp_add_address(address_list **list, const unsigned char *data, int length);

VARNEL_API void free_dhcp(dhcp_lease *lease);

#define VARNEL_DUID_LEN 130
VARNEL_API size_t get_duid(unsigned char *duid, const interface_info *iface);

/* ------------------------------------------------------------------ */
/* Packet transport                                                    */

VARNEL_API void setup_packet_filters(void);
VARNEL_API int open_socket(interface_info *iface, int protocol);
VARNEL_API extern const uint8_t ipv4_bcast_addr[20];
VARNEL_API uint16_t checksum(const unsigned char *data, uint16_t length);
VARNEL_API void make_dhcp_packet(udp_dhcp_packet *packet, const unsigned char *data,
				 size_t length, uint32_t source, uint32_t destination);
VARNEL_API int valid_dhcp_packet(unsigned char *data);
VARNEL_API ssize_t send_packet(const interface_info *iface, int protocol,
			       const unsigned char *data, size_t length);
VARNEL_API ssize_t get_packet(const interface_info *iface, unsigned char *data,
			      unsigned char *buffer, int32_t *buffer_len, int32_t *buffer_pos);

/* ------------------------------------------------------------------ */
/* Interface and kernel                                                */

VARNEL_API interface_info *read_interface(const char *ifname);
VARNEL_API int get_mtu(const interface_info *iface);
VARNEL_API int set_mtu(const interface_info *iface, short mtu);
VARNEL_API char *hwaddr_ntoa(const unsigned char *hwaddr, size_t hwlen);
VARNEL_API size_t hwaddr_aton(unsigned char *hwaddr, const char *text);
VARNEL_API int inet_ntocidr(uint32_t netmask);
VARNEL_API int inet_cidrtoaddr(int cidr, uint32_t *netmask);
VARNEL_API uint32_t get_netmask(uint32_t address);
VARNEL_API void free_address(address_list *list);
VARNEL_API void free_route(route_list *list);

VARNEL_API int send_netlink(struct nlmsghdr *request,
			    int (*callback)(struct nlmsghdr *, void *), void *argument);
VARNEL_API int add_address(const char *ifname, uint32_t address, uint32_t netmask,
			   uint32_t broadcast);
VARNEL_API int del_address(const char *ifname, uint32_t address, uint32_t netmask);
VARNEL_API int add_route(const char *ifname, uint32_t destination, uint32_t netmask,
			 uint32_t gateway, int metric);
VARNEL_API int change_route(const char *ifname, uint32_t destination, uint32_t netmask,
			    uint32_t gateway, int metric);
VARNEL_API int del_route(const char *ifname, uint32_t destination, uint32_t netmask,
			 uint32_t gateway, int metric);

VARNEL_API int flush_addresses(const char *ifname);
VARNEL_API int has_address(const char *ifname, uint32_t address);
VARNEL_API uint32_t get_address(const char *ifname);

/* ------------------------------------------------------------------ */
/* Address conflict and link-local                                     */

VARNEL_API int arp_claim(interface_info *iface, uint32_t address);
VARNEL_API int ipv4ll_get_address(interface_info *iface, dhcp_lease *lease);

/* ------------------------------------------------------------------ */
/* Host configuration                                                  */

VARNEL_API int configure(const client_options *options, interface_info *iface,
			 const dhcp_lease *lease, bool up);
VARNEL_API int write_info(const interface_info *iface, const dhcp_lease *lease,
			  const client_options *options, bool overwrite);
VARNEL_API int read_info(const interface_info *iface, dhcp_lease *lease);

/* ------------------------------------------------------------------ */
/* GUI reporting                                                       */

/*
 * The notice channel's variables are mirrors: the library writes them for
 * hosts that read them and never reads them back, so writing one changes
 * nothing (use the setters). A host must not define a variable of any of
 * these names, nor of the tables further down (dhcp_messages,
 * ipv4_bcast_addr, prioritynames, facilitynames): the executable's
 * definition takes the exported name over, and the library then writes its
 * mirrors into the host's variable. The library keeps working on its own
 * copies either way.
 */
VARNEL_API extern char socketName[255];
VARNEL_API extern char interfaceName[16];
VARNEL_API extern int sockfd;
VARNEL_API extern int retval;
VARNEL_API extern char mesg[1024];
VARNEL_API extern int ns;

VARNEL_API int setSocketName(const char *path);
VARNEL_API int setInterfaceName(const char *name);
VARNEL_API int initQtLoggerSocket(void);
VARNEL_API int closeQtLoggerSocket(void);
VARNEL_API void sendToQt(qt_message *msg);
VARNEL_API void logToQt(int level, int status, const char *text);
VARNEL_API void logSendToQt(unsigned int type);
VARNEL_API void logLoggerToQt(int level, const char *format, va_list args)
	VARNEL_PRINTF(2, 0);
VARNEL_API void logGatewayToFile(const interface_info *iface, const dhcp_lease *lease);

/* ------------------------------------------------------------------ */
/* Logger                                                              */

VARNEL_API extern const log_name prioritynames[];
VARNEL_API extern const log_name facilitynames[];
VARNEL_API void logger(int level, const char *format, ...) VARNEL_PRINTF(2, 3);
VARNEL_API int setloglevel(int level);
VARNEL_API int setlogprefix(const char *prefix);
VARNEL_API int logtolevel(const char *priority);
/*
 * Since 1.1 (VARNEL_1.1). Non-zero: the library keeps the notice channel's
 * own echo lines to itself, namely the lines initQtLoggerSocket prints on
 * standard output ("start init ", "init Qt Logger Socket done " and its
 * "ERROR ..." lines; the result still tells), the "received: %s" line after
 * every acknowledgement, and the per-notice syslog lines "[pelmo] INFO
 * writing to socket: ..." and "[pelmo] recv ack echo> %s". The logger's
 * own lines (console, GUI, syslog) keep following setloglevel, and the
 * channel's error lines still go to syslog. 0, the default, prints them all.
 */
VARNEL_API void setlogquiet(int quiet);

/* ------------------------------------------------------------------ */
/* Common utilities                                                    */

VARNEL_API char *get_line(FILE *stream);
VARNEL_API void srandomdev(void);
VARNEL_API size_t strlcpy(char *dst, const char *src, size_t size);
VARNEL_API int close_fds(void);
VARNEL_API int close_on_exec(int fd);
/*
 * get_time fills the caller's struct timeval. On i386 a host may be built
 * with a 32-bit or a 64-bit time_t; like the C library, the header binds
 * 64-bit-time hosts to a separate symbol so both layouts are served.
 */
#if defined(__i386__) && defined(__USE_TIME_BITS64)
VARNEL_API int get_time(struct timeval *tv) __asm__("get_time64");
#else
VARNEL_API int get_time(struct timeval *tv);
#endif
VARNEL_API int32_t uptime(void);
VARNEL_API void writepid(int fd, pid_t pid);
VARNEL_API void *xmalloc(size_t size);
VARNEL_API void *xzalloc(size_t size);
VARNEL_API void *xrealloc(void *block, size_t size);
VARNEL_API char *xstrdup(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_H */
