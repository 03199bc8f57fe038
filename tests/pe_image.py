"""Reads the facts the release checks need from a PE32+ image file: its COFF
symbol table, alignments and sections, exports, imports, CodeView record, fixed
version information and the strings of its version resource."""
import struct


class PeImage:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: not a PE image")
        self.symbols_at, self.symbol_count = struct.unpack_from("<II", self.data, pe + 12)
        optional = pe + 24
        if struct.unpack_from("<H", self.data, optional)[0] != 0x20B:
            raise ValueError(f"{path}: not a PE32+ image")
        self.image_base = struct.unpack_from("<Q", self.data, optional + 24)[0]
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", self.data, optional + 32)
        self.headers_size = struct.unpack_from("<I", self.data, optional + 60)[0]
        self._directories = optional + 112
        section_count = struct.unpack_from("<H", self.data, pe + 6)[0]
        sections_at = optional + struct.unpack_from("<H", self.data, pe + 20)[0]
        self._sections = []
        # Each section's name, RVA, virtual size, size in the file and place in the file.
        self.sections = []
        for i in range(section_count):
            header = sections_at + 40 * i
            name = self.data[header:header + 8].rstrip(b"\0").decode()
            virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", self.data, header + 8)
            self._sections.append((rva, max(virtual_size, raw_size), raw_at))
            self.sections.append((name, rva, virtual_size, raw_size, raw_at))

    def file_offset(self, rva):
        for start, size, raw_at in self._sections:
            if start <= rva < start + size:
                return raw_at + rva - start
        raise ValueError(f"RVA 0x{rva:X} lies in no section")

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self._directories + 8 * index)

    def exports(self):
        """Each exported name with its RVA."""
        export = self.file_offset(self.directory(0)[0])
        names_count, functions_at, names_at, ordinals_at = struct.unpack_from("<IIII", self.data, export + 24)
        found = {}
        for i in range(names_count):
            name_at = self.file_offset(struct.unpack_from("<I", self.data, self.file_offset(names_at) + 4 * i)[0])
            name = self.data[name_at:self.data.index(b"\0", name_at)].decode()
            ordinal = struct.unpack_from("<H", self.data, self.file_offset(ordinals_at) + 2 * i)[0]
            found[name] = struct.unpack_from("<I", self.data, self.file_offset(functions_at) + 4 * ordinal)[0]
        return found

    def imports(self):
        """Each imported DLL's name with the names of the functions imported from it
        (an import by ordinal as "#N"), in the order of the import table."""
        found = []
        descriptor_rva = self.directory(1)[0]
        if descriptor_rva == 0:
            return found
        descriptor = self.file_offset(descriptor_rva)
        while True:
            lookup, _, _, name_rva, thunks = struct.unpack_from("<IIIII", self.data, descriptor)
            if name_rva == 0:
                return found
            functions = []
            entry = self.file_offset(lookup or thunks)
            while True:
                thunk = struct.unpack_from("<Q", self.data, entry)[0]
                if thunk == 0:
                    break
                if thunk & (1 << 63):
                    functions.append(f"#{thunk & 0xFFFF}")
                else:
                    functions.append(self._string(thunk + 2))
                entry += 8
            found.append((self._string(name_rva), functions))
            descriptor += 20

    def _string(self, rva):
        at = self.file_offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode()

    def codeview(self):
        """The GUID (as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX") and age of the RSDS record, or None."""
        debug_rva, debug_size = self.directory(6)
        for entry in range(debug_size // 28):
            kind, _, _, data_at = struct.unpack_from("<IIII", self.data, self.file_offset(debug_rva) + 28 * entry + 12)
            if kind == 2 and self.data[data_at:data_at + 4] == b"RSDS":
                data1, data2, data3 = struct.unpack_from("<IHH", self.data, data_at + 4)
                data4 = self.data[data_at + 12:data_at + 20]
                age = struct.unpack_from("<I", self.data, data_at + 20)[0]
                return (f"{data1:08X}-{data2:04X}-{data3:04X}-{data4[:2].hex().upper()}-{data4[2:].hex().upper()}",
                        age)
        return None

    def product_version(self):
        """The four parts of VS_FIXEDFILEINFO's product version, or None."""
        at = self.data.find(struct.pack("<I", 0xFEEF04BD))
        if at < 0:
            return None
        ms, ls = struct.unpack_from("<II", self.data, at + 16)
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    def version_strings(self):
        """The strings of the version resource's string tables, by key (the last table's win)."""
        resources = self.file_offset(self.directory(2)[0])

        def entries(table):
            named, numbered = struct.unpack_from("<HH", self.data, table + 12)
            for i in range(named + numbered):
                yield struct.unpack_from("<II", self.data, table + 16 + 8 * i)

        # Type 16 (RT_VERSION), then its first name and first language: a data entry.
        node = next((target for ident, target in entries(resources) if ident == 16), None)
        for _ in range(2):
            if node is None or not node & 0x80000000:
                return {}
            node = next(iter(entries(resources + (node & 0x7FFFFFFF))))[1]
        if node & 0x80000000:
            return {}
        rva, size = struct.unpack_from("<II", self.data, resources + node)
        block = self.data[self.file_offset(rva):self.file_offset(rva) + size]

        found = {}

        def walk(at, end, depth):
            # wLength, wValueLength, wType, a zero-ended UTF-16 key, padding to 4, the value, the children.
            while at + 6 <= end:
                length, value_length, kind = struct.unpack_from("<HHH", block, at)
                if length == 0:
                    return
                key_end = at + 6
                while block[key_end:key_end + 2] != b"\0\0":
                    key_end += 2
                key = block[at + 6:key_end].decode("utf-16-le")
                value_at = (key_end + 2 + 3) & ~3
                if depth == 3 and kind == 1:
                    found[key] = block[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
                children = (value_at + (2 * value_length if kind == 1 else value_length) + 3) & ~3
                walk(children, at + length, depth + 1)
                at = (at + length + 3) & ~3

        walk(0, len(block), 0)
        return found
