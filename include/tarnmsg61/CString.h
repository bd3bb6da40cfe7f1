// Text string and text list of the platform layer.
//
// CString is a counted, NUL-terminated 8-bit text with value semantics.
// Appends grow the storage geometrically, so building a text from many
// pieces costs linear time. Running out of memory throws std::bad_alloc.
//
// Header-only on purpose: the libraries pass CStrings to each other by
// reference, and an inline class needs no export and has no state of its
// own that two modules could disagree on.
#ifndef PLATFORM_CSTRING_H
#define PLATFORM_CSTRING_H

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

class CString {
public:
    CString() noexcept = default;
    CString(const char* psz) { if (psz) Append(psz, Len(psz)); }  // NOLINT: implicit, as hosts expect
    CString(const char* p, int n) { Append(p, n); }
    CString(const CString& o) { Append(o.m_p, o.m_len); }
    CString(CString&& o) noexcept : m_p(o.m_p), m_len(o.m_len), m_cap(o.m_cap) {
        o.m_p = nullptr; o.m_len = 0; o.m_cap = 0;
    }
    ~CString() { delete[] m_p; }

    CString& operator=(const CString& o) {
        if (this != &o) { m_len = 0; Append(o.m_p, o.m_len); }
        return *this;
    }
    CString& operator=(CString&& o) noexcept {
        if (this != &o) {
            delete[] m_p;
            m_p = o.m_p; m_len = o.m_len; m_cap = o.m_cap;
            o.m_p = nullptr; o.m_len = 0; o.m_cap = 0;
        }
        return *this;
    }
    CString& operator=(const char* psz) {
        if (psz >= m_p && m_p && psz < m_p + m_cap) {  // a piece of ourselves
            CString tmp(psz);
            return *this = std::move(tmp);
        }
        m_len = 0;
        if (m_p) m_p[0] = '\0';
        if (psz) Append(psz, Len(psz));
        return *this;
    }

    CString& operator+=(const char* psz) { if (psz) Append(psz, Len(psz)); return *this; }
    CString& operator+=(const CString& o) { Append(o.m_p, o.m_len); return *this; }
    CString& operator+=(char c) { Append(&c, 1); return *this; }

    // Appends n bytes as they are.
    void Append(const char* p, int n) {
        if (n <= 0) return;
        Reserve(m_len, n);
        std::memmove(m_p + m_len, p, static_cast<size_t>(n));
        m_len += n;
        m_p[m_len] = '\0';
    }

    int GetLength() const noexcept { return m_len; }
    // Characters the storage holds without growing.
    int GetAllocLength() const noexcept { return m_cap > 0 ? m_cap - 1 : 0; }
    bool IsEmpty() const noexcept { return m_len == 0; }
    const char* GetString() const noexcept { return m_p ? m_p : ""; }
    operator const char*() const noexcept { return GetString(); }  // NOLINT: MFC habit
    char GetAt(int i) const noexcept { return m_p[i]; }
    char operator[](int i) const noexcept { return m_p[i]; }

    // Exact, case-significant comparison: <0, 0 or >0 as strcmp.
    int Compare(const char* psz) const noexcept { return std::strcmp(GetString(), psz ? psz : ""); }
    bool operator==(const char* psz) const noexcept { return Compare(psz) == 0; }
    bool operator!=(const char* psz) const noexcept { return Compare(psz) != 0; }
    bool operator==(const CString& o) const noexcept {
        return m_len == o.m_len && std::memcmp(GetString(), o.GetString(), static_cast<size_t>(m_len)) == 0;
    }
    bool operator!=(const CString& o) const noexcept { return !(*this == o); }

    CString Left(int n) const { return CString(GetString(), Clamp(n, m_len)); }
    CString Right(int n) const {
        n = Clamp(n, m_len);
        return CString(GetString() + (m_len - n), n);
    }
    CString Mid(int first) const { return Mid(first, m_len); }
    CString Mid(int first, int count) const {
        first = Clamp(first, m_len);
        count = Clamp(count, m_len - first);
        return CString(GetString() + first, count);
    }

    // Shortens the text to n characters (no effect when it is not longer).
    void Truncate(int n) noexcept {
        if (n >= 0 && n < m_len) { m_len = n; m_p[n] = '\0'; }
    }
    void Empty() noexcept { m_len = 0; if (m_p) m_p[0] = '\0'; }
    // Keeps the storage for reuse; Empty() does too. Releases it.
    void FreeExtra() noexcept { if (m_len == 0) { delete[] m_p; m_p = nullptr; m_cap = 0; } }
    void Preallocate(int n) { if (n > 0) Reserve(0, n); }

    void Format(const char* fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        va_list ap;
        va_start(ap, fmt);
        FormatV(fmt, ap);
        va_end(ap);
    }
    void FormatV(const char* fmt, va_list ap) {
        va_list ap2;
        va_copy(ap2, ap);
        int n = std::vsnprintf(nullptr, 0, fmt, ap2);
        va_end(ap2);
        m_len = 0;
        if (m_p) m_p[0] = '\0';
        if (n <= 0) return;
        Reserve(0, n);
        std::vsnprintf(m_p, static_cast<size_t>(n) + 1, fmt, ap);
        m_len = n;
    }

private:
    static int Len(const char* p) {
        size_t n = std::strlen(p);
        if (n > static_cast<size_t>(INT_MAX - 1)) throw std::bad_alloc();
        return static_cast<int>(n);
    }
    static int Clamp(int v, int hi) noexcept { return v < 0 ? 0 : (v > hi ? hi : v); }

    // Makes room for `have + add` characters and a NUL, keeping the first `have`.
    void Reserve(int have, int add) {
        if (add > INT_MAX - 1 - have) throw std::bad_alloc();
        int need = have + add + 1;
        if (need <= m_cap) return;
        int cap = m_cap < 16 ? 16 : m_cap;
        while (cap < need) cap = cap > INT_MAX / 2 ? INT_MAX : cap * 2;
        char* p = new char[static_cast<size_t>(cap)];
        if (m_p) std::memcpy(p, m_p, static_cast<size_t>(m_len) + 1);
        else p[0] = '\0';
        delete[] m_p;
        m_p = p;
        m_cap = cap;
    }

    char* m_p = nullptr;
    int m_len = 0;
    int m_cap = 0;
};

inline bool operator==(const char* a, const CString& b) noexcept { return b == a; }

// Growable array of text strings, appended to at its current size.
class CStringArray {
public:
    // Copies psz as a NUL-terminated text; returns the new element's index.
    int Add(const char* psz) { m_items.emplace_back(psz); return static_cast<int>(m_items.size()) - 1; }
    int Add(const CString& s) { m_items.push_back(s); return static_cast<int>(m_items.size()) - 1; }
    int GetSize() const noexcept { return static_cast<int>(m_items.size()); }
    bool IsEmpty() const noexcept { return m_items.empty(); }
    const CString& GetAt(int i) const { return m_items[static_cast<size_t>(i)]; }
    CString& operator[](int i) { return m_items[static_cast<size_t>(i)]; }
    const CString& operator[](int i) const { return m_items[static_cast<size_t>(i)]; }
    void RemoveAll() noexcept { m_items.clear(); }

private:
    std::vector<CString> m_items;
};

#endif
