// SPDX-License-Identifier: MIT
// The few C++ runtime entry points the library's code needs, defined here so
// that linking the runtime statically does not pull in its exception support,
// unwinder and demangling terminate handler (two thirds of the library's
// size otherwise). The library is built without exceptions: allocation goes
// through xmalloc, which ends the process on exhaustion as every other
// allocation here does, and a container asked for an impossible size is a
// bug that ends the process with a line saying which. None of these names is
// exported (the version script keeps them local).
#include <varnel.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <syslog.h>

void *operator new(std::size_t size)
{
	return xmalloc(size ? size : 1);
}

void *operator new[](std::size_t size)
{
	return xmalloc(size ? size : 1);
}

void operator delete(void *block) noexcept
{
	std::free(block);
}

void operator delete[](void *block) noexcept
{
	std::free(block);
}

void operator delete(void *block, std::size_t) noexcept
{
	std::free(block);
}

void operator delete[](void *block, std::size_t) noexcept
{
	std::free(block);
}

namespace {

[[noreturn]] void runtime_failure(const char *what)
{
	logger(LOG_ERR, "internal error: %s", what);
	std::abort();
}

} // namespace

// The standard library's containers report misuse through these; without
// exceptions the only sound answer is to stop.
namespace std {

void __throw_bad_alloc()
{
	runtime_failure("memory exhausted");
}

void __throw_bad_array_new_length()
{
	runtime_failure("array size out of range");
}

void __throw_length_error(const char *what)
{
	runtime_failure(what);
}

void __throw_out_of_range(const char *what)
{
	runtime_failure(what);
}

void __throw_out_of_range_fmt(const char *format, ...)
{
	// The format uses the runtime's own %zu-like codes; the format text
	// alone already names the container and the call.
	runtime_failure(format);
}

void __throw_logic_error(const char *what)
{
	runtime_failure(what);
}

void __throw_invalid_argument(const char *what)
{
	runtime_failure(what);
}

} // namespace std
