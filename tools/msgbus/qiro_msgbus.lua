-- Wireshark dissector for the camera's message bus: netlink protocol 30,
-- as `msgbus capture -w FILE` records it from a netlink monitor device.
--
-- Every datagram is a netlink header whose length field counts the bus
-- message alone (not the usual length with the header), then one bus
-- message: a 20-byte header, the payload and a CRC-32/BZIP2 over the whole
-- message with the CRC bytes as zero.  All fields are in the camera's byte
-- order, little-endian.
--
-- Use: tshark -X lua_script:qiro_msgbus.lua -r FILE, or copy the file into
-- Wireshark's personal Lua plugin folder (Help > About > Folders).

local NETLINK_DMS = 30
local DMS_MAGIC = 0x20180921
local NL_HDR = 16
local DMS_HDR = 20

local p = Proto("qiro_msgbus", "Qiro message bus")

local mid_names = {
	[1] = "advertise",
	[2] = "delete",
	[3] = "probe",
	[34] = "log",
	[38] = "control",
	[61] = "stream-state",
	[68] = "heartbeat",
	[69] = "module-status",
	[70] = "recovery-register",
	[71] = "exception",
	[72] = "exception-notice",
	[169] = "save-log",
}

local crc_status = { [0] = "bad", [1] = "good", [2] = "unverified" }

local f = {
	nl_len = ProtoField.uint32("qiro_msgbus.nl.len", "Netlink length (bus message)", base.DEC),
	nl_type = ProtoField.uint16("qiro_msgbus.nl.type", "Netlink type", base.DEC),
	nl_flags = ProtoField.uint16("qiro_msgbus.nl.flags", "Netlink flags", base.HEX),
	nl_seq = ProtoField.uint32("qiro_msgbus.nl.seq", "Netlink sequence", base.DEC),
	nl_pid = ProtoField.uint32("qiro_msgbus.nl.pid", "Netlink sender", base.DEC),
	magic = ProtoField.uint32("qiro_msgbus.magic", "Magic", base.HEX),
	version = ProtoField.uint16("qiro_msgbus.version", "Version", base.DEC),
	reserved = ProtoField.uint16("qiro_msgbus.reserved", "Reserved", base.HEX),
	src = ProtoField.uint32("qiro_msgbus.src", "Source uid", base.DEC),
	dst = ProtoField.uint32("qiro_msgbus.dst", "Destination uid", base.DEC),
	mid = ProtoField.uint16("qiro_msgbus.mid", "Message id", base.DEC),
	msg_len = ProtoField.uint16("qiro_msgbus.msg_len", "Payload length", base.DEC),
	payload = ProtoField.bytes("qiro_msgbus.payload", "Payload"),
	crc = ProtoField.uint32("qiro_msgbus.crc", "CRC", base.HEX),
	crc_computed = ProtoField.uint32("qiro_msgbus.crc.computed", "CRC computed", base.HEX),
	crc_status = ProtoField.uint8("qiro_msgbus.crc.status", "CRC status", base.DEC, crc_status),
	ids = ProtoField.uint32("qiro_msgbus.ids", "Id", base.DEC),
	id_count = ProtoField.uint32("qiro_msgbus.id_count", "Ids", base.DEC),
	log_level = ProtoField.int32("qiro_msgbus.log.level", "Level", base.DEC),
	log_line = ProtoField.int32("qiro_msgbus.log.line", "Line", base.DEC),
	log_time = ProtoField.absolute_time("qiro_msgbus.log.time", "Time", base.UTC),
	log_func = ProtoField.stringz("qiro_msgbus.log.func", "Function"),
	log_text = ProtoField.stringz("qiro_msgbus.log.text", "Text"),
	control_name = ProtoField.stringz("qiro_msgbus.control.name", "Control string"),
	control_pid = ProtoField.int32("qiro_msgbus.control.pid", "Pid", base.DEC),
	stream_value = ProtoField.int32("qiro_msgbus.stream.value", "Streams", base.DEC),
	module_id = ProtoField.int32("qiro_msgbus.module.id", "Module or exception id", base.DEC),
	module_flag = ProtoField.int32("qiro_msgbus.module.flag", "Flag", base.DEC),
	reg_id = ProtoField.int32("qiro_msgbus.register.id", "Exception id", base.DEC),
	reg_kind = ProtoField.int32("qiro_msgbus.register.kind", "Recovery kind", base.DEC),
	reg_module = ProtoField.int32("qiro_msgbus.register.module", "Module", base.DEC),
	reg_threshold = ProtoField.int32("qiro_msgbus.register.threshold", "Threshold", base.DEC),
	reg_remove = ProtoField.int32("qiro_msgbus.register.remove", "Remove", base.DEC),
	save_aux_flag = ProtoField.int8("qiro_msgbus.save.aux_flag", "Aux flag", base.DEC),
	save_type = ProtoField.int32("qiro_msgbus.save.type", "Type", base.DEC),
	save_line = ProtoField.int32("qiro_msgbus.save.line", "Line", base.DEC),
	save_time = ProtoField.absolute_time("qiro_msgbus.save.time", "Time", base.UTC),
	save_aux_value = ProtoField.int32("qiro_msgbus.save.aux_value", "Aux value", base.DEC),
	save_aux_name = ProtoField.stringz("qiro_msgbus.save.aux_name", "Aux name"),
	save_aux_text = ProtoField.stringz("qiro_msgbus.save.aux_text", "Aux text"),
	save_func = ProtoField.stringz("qiro_msgbus.save.func", "Function"),
	save_text = ProtoField.stringz("qiro_msgbus.save.text", "Text"),
}
local list = {}
for _, v in pairs(f) do
	list[#list + 1] = v
end

local e = {
	crc_bad = ProtoExpert.new("qiro_msgbus.crc.bad", "Wrong CRC", expert.group.CHECKSUM, expert.severity.ERROR),
	short = ProtoExpert.new("qiro_msgbus.short", "Datagram too short for the headers", expert.group.MALFORMED,
		expert.severity.ERROR),
	cut = ProtoExpert.new("qiro_msgbus.cut", "Message cut short in the capture", expert.group.MALFORMED,
		expert.severity.WARN),
	not_bus = ProtoExpert.new("qiro_msgbus.not_bus", "Wrong magic number or version", expert.group.MALFORMED,
		expert.severity.ERROR),
	bad_len = ProtoExpert.new("qiro_msgbus.bad_len", "Lengths disagree", expert.group.MALFORMED,
		expert.severity.ERROR),
	bad_size = ProtoExpert.new("qiro_msgbus.bad_size", "Payload size wrong for the id", expert.group.MALFORMED,
		expert.severity.WARN),
	bad_ids = ProtoExpert.new("qiro_msgbus.bad_ids", "Malformed id list", expert.group.MALFORMED,
		expert.severity.WARN),
}
p.experts = { e.crc_bad, e.short, e.cut, e.not_bus, e.bad_len, e.bad_size, e.bad_ids }

-- CRC-32/BZIP2: polynomial 0x04C11DB7, most significant bit first, initial
-- and final 0xFFFFFFFF.  Lua 5.2 has bit32, later ones the operators
-- (loaded as text so that 5.2 can parse this file).
local crc_body
if bit32 then
	local band, bxor, lshift, rshift = bit32.band, bit32.bxor, bit32.lshift, bit32.rshift
	local t = {}
	for i = 0, 255 do
		local r = lshift(i, 24)
		for _ = 1, 8 do
			if band(r, 0x80000000) ~= 0 then
				r = bxor(lshift(r, 1), 0x04C11DB7)
			else
				r = lshift(r, 1)
			end
		end
		t[i] = r
	end
	crc_body = function(s, reg)
		for i = 1, #s do
			reg = bxor(t[band(bxor(s:byte(i), rshift(reg, 24)), 0xff)], lshift(reg, 8))
		end
		return reg
	end
else
	crc_body = load([[
		local t = {}
		for i = 0, 255 do
			local r = i << 24
			for _ = 1, 8 do
				if r & 0x80000000 ~= 0 then r = ((r << 1) ~ 0x04C11DB7) & 0xffffffff
				else r = (r << 1) & 0xffffffff end
			end
			t[i] = r
		end
		return function(s, reg)
			for i = 1, #s do
				reg = t[(s:byte(i) ~ (reg >> 24)) & 0xff] ~ ((reg << 8) & 0xffffffff)
			end
			return reg
		end]])()
end

local function crc32(s)
	-- The final XOR of an unsigned 32-bit value, in either Lua.
	return 0xffffffff - crc_body(s, 0xffffffff)
end

-- Exact sizes the monitor's handlers accept.
local sizes = { [34] = 204, [38] = 68, [61] = 4, [68] = 0, [69] = 8, [70] = 20, [71] = 8, [72] = 0, [169] = 260 }

local function time_of(r)
	return NSTime.new(r:le_uint(), 0)
end

-- The names of the known ids beside the number; other ids stay numbers.
local function named(item, id)
	if mid_names[id] then
		item:append_text(" (" .. mid_names[id] .. ")")
	end
	return item
end

local decoders = {}

-- Advertise (and probe replies): the ids the sender serves.
decoders[1] = function(r, tree, pinfo)
	local n = math.floor(r:len() / 4)
	local t = tree:add(f.id_count, r, n)
	local shown = {}
	for i = 0, n - 1 do
		local id = r(i * 4, 4):le_uint()
		named(t:add_le(f.ids, r(i * 4, 4)), id)
		shown[#shown + 1] = tostring(id)
		if id == 0 then
			t:add_proto_expert_info(e.bad_ids, "Id 0 in the list: the receivers refuse it")
		end
	end
	if n == 0 then
		t:add_proto_expert_info(e.bad_ids, "No whole id: the receivers refuse it")
	elseif r:len() % 4 ~= 0 then
		t:add_proto_expert_info(e.bad_ids, "Trailing bytes after the last whole id")
	end
	pinfo.cols.info:append(" [" .. table.concat(shown, " ") .. "]")
end

decoders[34] = function(r, tree, pinfo)
	tree:add_le(f.log_level, r(0, 4))
	tree:add_le(f.log_line, r(4, 4))
	tree:add_le(f.log_time, r(8, 4), time_of(r(8, 4)))
	tree:add(f.log_func, r(12, 32))
	tree:add(f.log_text, r(44, 160))
	pinfo.cols.info:append(" " .. r(12, 32):stringz() .. ": " .. r(44, 160):stringz())
end

decoders[38] = function(r, tree, pinfo)
	tree:add(f.control_name, r(0, 64))
	tree:add_le(f.control_pid, r(64, 4))
	pinfo.cols.info:append(" " .. r(0, 64):stringz())
end

decoders[61] = function(r, tree)
	tree:add_le(f.stream_value, r(0, 4))
end

local function id_flag(r, tree)
	tree:add_le(f.module_id, r(0, 4))
	tree:add_le(f.module_flag, r(4, 4))
end
decoders[69] = id_flag
decoders[71] = id_flag

decoders[70] = function(r, tree)
	tree:add_le(f.reg_id, r(0, 4))
	tree:add_le(f.reg_kind, r(4, 4))
	tree:add_le(f.reg_module, r(8, 4))
	tree:add_le(f.reg_threshold, r(12, 4))
	tree:add_le(f.reg_remove, r(16, 4))
end

decoders[169] = function(r, tree)
	tree:add(f.save_aux_flag, r(0, 1))
	tree:add_le(f.save_type, r(4, 4))
	tree:add_le(f.save_line, r(8, 4))
	tree:add_le(f.save_time, r(12, 4), time_of(r(12, 4)))
	tree:add_le(f.save_aux_value, r(16, 4))
	tree:add(f.save_aux_name, r(20, 16))
	tree:add(f.save_aux_text, r(36, 32))
	tree:add(f.save_func, r(68, 32))
	tree:add(f.save_text, r(100, 160))
end

-- The datagram from offset o on: netlink header, bus message, padding.
local function dissect_bus(tvb, o, pinfo, root)
	local caplen = tvb:len() - o
	local wirelen = tvb:reported_len() - o
	if caplen < NL_HDR + DMS_HDR then
		local what = wirelen > caplen and e.cut or e.short
		root:add_proto_expert_info(what, string.format("%d bytes, no whole header", caplen))
		pinfo.cols.info = "Bus datagram without a whole header"
		return
	end
	local nl = root:add(tvb(o, NL_HDR), "Netlink header")
	nl:add_le(f.nl_len, tvb(o, 4))
	nl:add_le(f.nl_type, tvb(o + 4, 2))
	nl:add_le(f.nl_flags, tvb(o + 6, 2))
	nl:add_le(f.nl_seq, tvb(o + 8, 4))
	nl:add_le(f.nl_pid, tvb(o + 12, 4))
	local nl_len = tvb(o, 4):le_uint()

	local m = o + NL_HDR
	local magic = tvb(m, 4):le_uint()
	local version = tvb(m + 4, 2):le_uint()
	local src = tvb(m + 8, 4):le_uint()
	local dst = tvb(m + 12, 4):le_uint()
	local mid = tvb(m + 16, 2):le_uint()
	local msg_len = tvb(m + 18, 2):le_uint()
	local hdr = root:add(tvb(m, DMS_HDR), "Bus header")
	local mi = hdr:add_le(f.magic, tvb(m, 4))
	local vi = hdr:add_le(f.version, tvb(m + 4, 2))
	hdr:add_le(f.reserved, tvb(m + 6, 2))
	hdr:add_le(f.src, tvb(m + 8, 4))
	hdr:add_le(f.dst, tvb(m + 12, 4))
	named(hdr:add_le(f.mid, tvb(m + 16, 2)), mid)
	local li = hdr:add_le(f.msg_len, tvb(m + 18, 2))

	local name = mid_names[mid]
	pinfo.cols.src = tostring(src)
	pinfo.cols.dst = tostring(dst)
	pinfo.cols.info = string.format("%d → %d mid %d%s len %d", src, dst, mid, name and (" (" .. name .. ")") or "",
		msg_len)
	if magic ~= DMS_MAGIC then
		mi:add_proto_expert_info(e.not_bus, "Not the bus's magic number 0x20180921")
		pinfo.cols.info:append(" [not a bus message]")
		return
	end
	if version ~= 1 then
		vi:add_proto_expert_info(e.not_bus, "Not version 1")
		pinfo.cols.info:append(" [not a bus message]")
		return
	end

	local want = msg_len + DMS_HDR + 4
	local space = nl_len + NL_HDR + 3 - (nl_len + NL_HDR + 3) % 4
	local sound = true
	if nl_len ~= want then
		li:add_proto_expert_info(e.bad_len, string.format("Netlink length %d, bus message of %d", nl_len, want))
		sound = false
	elseif space ~= wirelen then
		li:add_proto_expert_info(e.bad_len,
			string.format("Datagram of %d bytes, netlink length %d wants %d", wirelen, nl_len, space))
		sound = false
	end
	if not sound then
		pinfo.cols.info:append(" [bad length]")
	end

	local avail = tvb:len() - m - DMS_HDR
	local plen = math.min(msg_len, avail)
	local payload = plen > 0 and tvb(m + DMS_HDR, plen) or nil
	if payload then
		local pi = root:add(f.payload, payload)
		local dec = decoders[mid]
		local size = sizes[mid]
		if size and msg_len ~= size then
			pi:add_proto_expert_info(e.bad_size, string.format("Id %d carries %d bytes, not %d", mid, msg_len, size))
		elseif dec and plen == msg_len then
			dec(payload, pi, pinfo)
		end
	elseif sizes[mid] and msg_len ~= sizes[mid] then
		li:add_proto_expert_info(e.bad_size, string.format("Id %d carries %d bytes, not %d", mid, msg_len, sizes[mid]))
	end

	local crc_at = m + DMS_HDR + msg_len
	if crc_at + 4 > tvb:len() then
		if sound then
			root:add_proto_expert_info(e.cut, string.format("%d of %d bytes captured", caplen, wirelen))
			pinfo.cols.info:append(" [cut]")
		end
		return
	end
	local carried = tvb(crc_at, 4):le_uint()
	local computed = crc32(tvb:raw(m, DMS_HDR + msg_len) .. "\0\0\0\0")
	local ci = root:add_le(f.crc, tvb(crc_at, 4))
	ci:add(f.crc_computed, tvb(crc_at, 4), computed)
	ci:add(f.crc_status, tvb(crc_at, 4), carried == computed and 1 or 0)
	if carried ~= computed then
		ci:add_proto_expert_info(e.crc_bad, string.format("Wrong CRC: carried 0x%08x, computed 0x%08x", carried,
			computed))
		pinfo.cols.info:append(" [BAD CRC]")
	end
	return
end

local pkttypes = {
	[0] = "to this host",
	[1] = "broadcast",
	[2] = "multicast",
	[3] = "to another host",
	[4] = "outgoing",
	[6] = "to user space",
	[7] = "to the kernel",
}
local cf = {
	pkttype = ProtoField.uint16("qiro_msgbus.cooked.pkttype", "Packet type", base.DEC, pkttypes),
	hatype = ProtoField.uint16("qiro_msgbus.cooked.hatype", "Link-layer address type", base.DEC,
		{ [824] = "Netlink" }),
	halen = ProtoField.uint16("qiro_msgbus.cooked.halen", "Link-layer address length", base.DEC),
	family = ProtoField.uint16("qiro_msgbus.family", "Netlink protocol", base.DEC, { [30] = "the message bus" }),
}
for _, v in pairs(cf) do
	list[#list + 1] = v
end
p.fields = list

-- The capture's records are taken over from the netlink dissector: it
-- frames messages by the usual length (header included) and hands only
-- types from 16 up to the dissectors of its protocol table, so a bus
-- datagram (type 0 from user space, a length without the header) never
-- reaches this one through that table.  Other protocols go to it as before.
local ARPHRD_NETLINK = 824
local COOKED = 16
local encap_table = DissectorTable.get("wtap_encap")
local encap = (wtap_encaps and wtap_encaps.NETLINK) or (wtap and wtap.NETLINK) or 158
local netlink = encap_table:get_dissector(encap)

function p.dissector(tvb, pinfo, tree)
	if tvb:len() < COOKED or tvb(2, 2):uint() ~= ARPHRD_NETLINK or tvb(14, 2):uint() ~= NETLINK_DMS then
		if netlink then
			return netlink:call(tvb, pinfo, tree)
		end
		return 0
	end
	pinfo.cols.protocol = "QIRO-BUS"
	local root = tree:add(p, tvb())
	local ck = root:add(tvb(0, COOKED), "Linux netlink (cooked header)")
	ck:add(cf.pkttype, tvb(0, 2))
	ck:add(cf.hatype, tvb(2, 2))
	ck:add(cf.halen, tvb(4, 2))
	ck:add(cf.family, tvb(14, 2))
	dissect_bus(tvb, COOKED, pinfo, root)
	return tvb:len()
end

encap_table:add(encap, p)
