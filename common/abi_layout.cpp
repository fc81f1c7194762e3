// SPDX-License-Identifier: MIT
// Compile-time checks of the records shared with hosts. A layout change here
// breaks every host built against an earlier header, so each ABI is pinned
// field by field; a new field goes in only with a new SONAME.
#include <cstddef>
#include <varnel.h>

// Turns the layout of the shared records into compile-time checks that add nothing to the running
// library. AT compares a field's offset with the literal for the pointer size being built, and a
// failure reads like "client_options.fqdn moved". Offsets cannot show a record's last field
// growing, so most records also get a sizeof check. The two columns part only where pointer width
// or alignment shifts a field.
#define AT(type, field, i386, x86_64) \
	static_assert(offsetof(type, field) == (sizeof(void *) == 4 ? (i386) : (x86_64)), \
		      #type "." #field " moved")

#if !defined(__i386__) && !defined(__x86_64__)
#error "the record layouts are pinned for i386 and x86_64 only"
#endif

AT(client_options, reserved0, 0, 0);
AT(client_options, interface, 255, 255);
AT(client_options, hostname, 271, 271);
AT(client_options, fqdn, 336, 336);
AT(client_options, classid, 340, 340);
AT(client_options, clientid, 388, 388);
AT(client_options, userclass, 436, 436);
AT(client_options, userclass_len, 692, 692);
AT(client_options, leasetime, 696, 696);
AT(client_options, timeout, 700, 700);
AT(client_options, metric, 704, 704);
AT(client_options, arp_check, 708, 708);
AT(client_options, apply_dns, 709, 709);
AT(client_options, reserved1, 710, 710);
AT(client_options, apply_gateway, 711, 711);
AT(client_options, hostname_mode, 712, 712);
AT(client_options, apply_mtu, 716, 716);
AT(client_options, reserved2, 717, 717);
AT(client_options, reserved3, 718, 718);
AT(client_options, last_lease, 719, 719);
AT(client_options, inform, 720, 720);
AT(client_options, request, 721, 721);
AT(client_options, ipv4ll, 722, 722);
AT(client_options, use_duid, 723, 723);
AT(client_options, classless_routes, 724, 724);
AT(client_options, request_address, 728, 728);
AT(client_options, request_netmask, 732, 732);
AT(client_options, persistent, 736, 736);
AT(client_options, keep_address, 737, 737);
AT(client_options, background, 738, 738);
AT(client_options, daemonised, 739, 739);
AT(client_options, test, 740, 740);
AT(client_options, script, 744, 744);
// The pointer at 744 ends at 748 or 752, and this is the first field whose offset depends on the
// pointer size.
AT(client_options, pidfile, 748, 752);
// Either way 4096 bytes follow the start of pidfile: 748 + 4096 = 4844 and 752 + 4096 = 4848.
static_assert(sizeof(client_options) == (sizeof(void *) == 4 ? 4844 : 4848));
// The flags sit at consecutive offsets, such as arp_check at 708 and apply_dns at 709, which a
// wider bool would push apart.
static_assert(sizeof(bool) == 1, "flags are one byte");

AT(interface_info, name, 0, 0);
AT(interface_info, family, 16, 16);
AT(interface_info, hwaddr, 18, 18);
AT(interface_info, hwlen, 40, 40);
AT(interface_info, arpable, 44, 44);
AT(interface_info, mtu, 46, 46);
AT(interface_info, fd, 48, 48);
AT(interface_info, buffer_length, 52, 52);
AT(interface_info, listen_fd, 56, 56);
AT(interface_info, socket_protocol, 60, 60);
AT(interface_info, infofile, 64, 64);
AT(interface_info, previous_mtu, 4160, 4160);
AT(interface_info, previous_address, 4164, 4164);
AT(interface_info, previous_netmask, 4168, 4168);
// 4172 is no multiple of 8, so x86_64 pads four bytes to align the pointer, while i386 needs none.
AT(interface_info, previous_routes, 4172, 4176);
AT(interface_info, start_uptime, 4176, 4184);
// On i386 only four bytes separate start_uptime from this field, so a 64-bit time_t would not fit
// there.
AT(interface_info, clientid, 4180, 4192);
AT(interface_info, clientid_len, 4184, 4200);
static_assert(sizeof(interface_info) == (sizeof(void *) == 4 ? 4188 : 4208));

AT(dhcp_lease, serveraddress, 0, 0);
AT(dhcp_lease, servername, 4, 4);
AT(dhcp_lease, address, 68, 68);
AT(dhcp_lease, netmask, 72, 72);
AT(dhcp_lease, broadcast, 76, 76);
AT(dhcp_lease, mtu, 80, 80);
AT(dhcp_lease, leasedfrom, 84, 84);
AT(dhcp_lease, leasetime, 88, 88);
AT(dhcp_lease, renewaltime, 92, 92);
AT(dhcp_lease, rebindtime, 96, 96);
// The fields up to here end at 100, which x86_64 rounds up to 104. From here on each field
// advances by 4 or 8 bytes.
AT(dhcp_lease, routes, 100, 104);
AT(dhcp_lease, hostname, 104, 112);
AT(dhcp_lease, fqdn, 108, 120);
AT(dhcp_lease, dnsservers, 112, 128);
AT(dhcp_lease, dnsdomain, 116, 136);
AT(dhcp_lease, dnssearch, 120, 144);
AT(dhcp_lease, ntpservers, 124, 152);
AT(dhcp_lease, nisservers, 128, 160);
AT(dhcp_lease, nisdomain, 132, 168);
AT(dhcp_lease, sipservers, 136, 176);
AT(dhcp_lease, message, 140, 184);
AT(dhcp_lease, rootpath, 144, 192);
AT(dhcp_lease, frominfo, 148, 200);
static_assert(sizeof(dhcp_lease) == (sizeof(void *) == 4 ? 152 : 208));

AT(fqdn_reply, flags, 0, 0);
AT(fqdn_reply, rcode1, 1, 1);
AT(fqdn_reply, rcode2, 2, 2);
AT(fqdn_reply, name, 4, 8);

AT(route_entry, destination, 0, 0);
AT(route_entry, netmask, 4, 4);
AT(route_entry, gateway, 8, 8);
// Three four-byte fields end at 12, and x86_64 pads to 16 for the pointer.
AT(route_entry, next, 12, 16);
AT(address_entry, next, 4, 8);
AT(route_list, tail_link, 4, 8);
AT(address_list, tail_link, 4, 8);

// This is the BOOTP/DHCP wire format, so both columns must agree, and padding or a reordered field
// would garble packets.
AT(dhcpmessage, xid, 4, 4);
AT(dhcpmessage, secs, 8, 8);
AT(dhcpmessage, flags, 10, 10);
AT(dhcpmessage, ciaddr, 12, 12);
AT(dhcpmessage, yiaddr, 16, 16);
AT(dhcpmessage, siaddr, 20, 20);
AT(dhcpmessage, giaddr, 24, 24);
AT(dhcpmessage, chaddr, 28, 28);
AT(dhcpmessage, sname, 44, 44);
AT(dhcpmessage, file, 108, 108);
AT(dhcpmessage, cookie, 236, 236);
AT(dhcpmessage, options, 240, 240);
// The options take what is left after 240: 1456 - 240 = 1216 bytes.
static_assert(sizeof(dhcpmessage) == 1456);

AT(udp_dhcp_packet, ip, 0, 0);
AT(udp_dhcp_packet, udp, 20, 20);
AT(udp_dhcp_packet, dhcp, 28, 28);
static_assert(sizeof(dhcp_iphdr) == 20);
static_assert(sizeof(dhcp_udphdr) == 8);
// The headers must pack without gaps: 20 + 8 + 1456 = 1484.
static_assert(sizeof(udp_dhcp_packet) == 1484);

AT(qt_message, level, 0, 0);
AT(qt_message, status, 4, 4);
AT(qt_message, ifname, 8, 8);
AT(qt_message, text, 24, 24);
// With no pointer inside, the size is the same on both: 24 + 1024 = 1048.
static_assert(sizeof(qt_message) == 1048);
