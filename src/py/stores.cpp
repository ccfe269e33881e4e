#include "py/stores.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "core/store.hpp"
#include "exec/threads_asio.hpp"
#include "py/awaited.hpp"
#include "py/errors.hpp"
#include "py/future.hpp"
#include "py/locked.hpp"
#include "py/node/body.hpp"
#include "py/once.hpp"
#include "store/carry.hpp"

namespace vorel::py::stores {
namespace {

constexpr char kNotOpen[] = "the store is not open: use it inside async with";
constexpr char kOtherLoop[] = "the store answers on the event loop it was entered on, and this is another one";
constexpr char kAlreadyOpen[] = "the store is already open";
constexpr char kOpening[] = "the store is already being opened: await the entering under way";
// The length of the versions the system saves.
constexpr std::size_t kVersion = std::tuple_size_v<core::store::Version>;

// An entering under way: its runtime and channel wait here, not in the completion that the loop
// runs, so that the loop thread lets go of them where it knows it holds the interpreter lock.
struct Opening {
  std::uint64_t number = 0;
  std::shared_ptr<exec::Threads> threads;
  std::shared_ptr<inbox::Bell> bell;
  Object loop;
};

struct Held {
  std::optional<Open> open;
  // A second entering while one is opening would start a second pool, and the later completion
  // would drop the earlier pool without a close: an entering is refused while one is under way.
  std::optional<Opening> opening;
  std::uint64_t enterings = 0;
};

// The state is shared with the carriers of joined nodes, which reach it from their own threads
// without the interpreter lock and may outlive the object: the object empties it of every Python
// reference when it goes, so a carrier that lets go last lets go of none.
using Shared = Locked<Held>;

struct Record {
  explicit Record(std::string u) : url(std::move(u)), held(std::make_shared<Shared>()) {}
  std::string url;
  std::shared_ptr<Shared> held;
};

Record& record_of(PyObject* self) { return body::record<Record>(self); }

// Letting go of the last handle on a store's runtime joins its worker, which may be waiting for
// the interpreter lock to let go of a Python reference of its own: on the loop thread these
// handles go with the lock released. (A store lets go of the last handle on its runtime at
// worst, and of no runtime through the pool of a store: each task holds the runtime it runs on.)
void let_go(std::shared_ptr<store::Sql> store, std::shared_ptr<exec::Threads> threads,
            std::shared_ptr<inbox::Bell> bell) {
  Unlocked unlocked;
  store.reset();
  threads.reset();
  bell.reset();
}

void let_go(std::optional<Open>& open) {
  if (!open) return;
  let_go(std::move(open->store), std::move(open->threads), std::move(open->bell));
  open.reset();
}

void let_go(std::optional<Opening>& opening) {
  if (!opening) return;
  let_go(nullptr, std::move(opening->threads), std::move(opening->bell));
  opening.reset();
}

PyObject* refuse(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  return nullptr;
}

// The arguments of the calls, copied out of their Python objects at once.
struct Load {
  std::string actor, key;
};
struct Save {
  std::string actor, key;
  core::Bytes version;
  std::optional<core::Bytes> state;
};
struct Drop {
  std::string actor, key;
  core::Bytes version;
};
using Request = std::variant<Load, Save, Drop>;
// Save and drop answer none, which converts to None as a load of no record does.
using Outcome = store::Result<std::optional<store::Record>>;

// The completion of a call, on the loop.
Raised answered(PyObject* future, Outcome& outcome);

// Hands a call's outcome to the loop, from any thread.
void answer(inbox::Bell& bell, Outcome outcome, Carried future) {
  inbox::Call completion = [outcome = std::move(outcome), future = std::move(future)](Token token) mutable {
    return answered(future.get(token), outcome);
  };
  bell.ring(std::move(completion));
}

Raised answered(PyObject* future, Outcome& outcome) {
  auto finished = future::done(future);
  if (!finished) return caught();
  if (*finished) return std::nullopt;
  const bool ok = outcome ? future::resolve(future, record(*outcome).get())
                          : future::fail(future, errors::make(errors::Class::Unavailable, outcome.error().text).get());
  return ok ? Raised() : caught();
}

// Each task holds the runtime it runs on, so the runtime's last handle goes on its own worker
// (which hands the join to a thread of its own) or on the loop with the lock released, never
// inside a completion.
asio::awaitable<void> loading(Load load, std::shared_ptr<store::Sql> sql,
                              [[maybe_unused]] std::shared_ptr<exec::Threads> threads,
                              std::shared_ptr<inbox::Bell> bell, Carried future) {
  Outcome outcome = co_await sql->load(std::move(load.actor), std::move(load.key));
  answer(*bell, std::move(outcome), std::move(future));
}

// Saves and drops go to the store's writer straight from the loop: no thread of the store waits on
// them, and the connection that commits one answers it.
void writing(store::Sql& sql, Request request, std::shared_ptr<inbox::Bell> bell, Carried future) {
  store::Sql::Done done = [bell = std::move(bell), future = std::move(future)](store::Result<void> r) mutable {
    answer(*bell, r ? Outcome(std::nullopt) : Outcome(std::unexpected(std::move(r.error()))), std::move(future));
  };
  if (auto* save = std::get_if<Save>(&request)) {
    sql.save(std::move(save->actor), std::move(save->key), std::move(save->version), std::move(save->state),
             std::move(done));
  } else {
    auto& drop = std::get<Drop>(request);
    sql.forget(std::move(drop.actor), std::move(drop.key), std::move(drop.version), std::move(done));
  }
}

// Without a bell (an entering given up while it opened) nobody waits for the close.
asio::awaitable<void> closing(std::shared_ptr<store::Sql> sql, [[maybe_unused]] std::shared_ptr<exec::Threads> threads,
                              std::shared_ptr<inbox::Bell> bell, Carried future) {
  co_await sql->close();
  if (!bell) co_return;
  inbox::Call completion = [future = std::move(future)](Token token) -> Raised {
    return future::resolve(future.get(token), Py_None) ? Raised() : caught();
  };
  bell->ring(std::move(completion));
}

// The completion of an entering, on the loop.
Raised entered(PyObject* self, PyObject* future, std::uint64_t number, store::Result<std::shared_ptr<store::Sql>>& result) {
  std::optional<Opening> mine;
  {
    auto held = record_of(self).held->lock();
    if (held->opening && held->opening->number == number) mine = std::exchange(held->opening, std::nullopt);
  }
  auto finished = future::done(future);
  if (!finished || *finished || !mine) {
    // The awaiting task gave up while the database opened (the entering's done callback may
    // have let go of it already): a new store is closed, nothing is reported, the SQL object
    // stays as it was.
    if (result && mine) {
      std::shared_ptr<exec::Threads> runtime = mine->threads;
      exec::spawn(*runtime, closing(std::move(*result), mine->threads, nullptr, Carried()));
      let_go(nullptr, std::move(runtime), nullptr);
    }
    Raised failed = finished ? std::nullopt : caught();
    if (result) let_go(std::move(*result), nullptr, nullptr);
    let_go(mine);
    return failed;
  }
  if (!result) {
    let_go(mine);
    const store::Error& e = result.error();
    Object failure =
        e.kind == store::Error::Kind::Configuration
            ? errors::make(PyExc_ValueError, e.text)
            : errors::make(PyExc_ConnectionError, fmt::format("the store could not open its database: {}", e.text));
    return future::fail(future, failure.get()) ? Raised() : caught();
  }
  std::optional<Open> old;
  {
    auto held = record_of(self).held->lock();
    old = std::exchange(held->open, Open{std::move(*result), std::move(mine->threads), std::move(mine->bell),
                                         std::move(mine->loop)});
  }
  let_go(old);
  return future::resolve(future, self) ? Raised() : caught();
}

asio::awaitable<void> opening(std::string url, [[maybe_unused]] std::shared_ptr<exec::Threads> threads,
                              std::shared_ptr<inbox::Bell> bell, Carried self, Carried future, std::uint64_t number) {
  auto result = co_await store::Sql::open(std::move(url));
  inbox::Call completion = [result = std::move(result), self = std::move(self), future = std::move(future),
                            number](Token token) mutable {
    return entered(self.get(token), future.get(token), number, result);
  };
  bell->ring(std::move(completion));
}

// The argument refusals of the calls name the argument.
bool argument(const char* function, const char* name, PyObject* value, bool ok, const char* expected) {
  if (ok) return true;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, name, expected,
               type_name(value).c_str());
  return false;
}

std::optional<std::string> str_argument(const char* function, const char* name, PyObject* value) {
  if (!argument(function, name, value, PyUnicode_Check(value), "str")) return std::nullopt;
  return utf8(value);
}

std::optional<core::Bytes> bytes_argument(const char* function, const char* name, PyObject* value) {
  if (!argument(function, name, value, PyBytes_Check(value), "bytes")) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(value));
  if (data == nullptr) return std::nullopt;
  return core::Bytes(data, data + PyBytes_Size(value));
}

// The actor and the key that every call begins with.
std::optional<std::pair<std::string, std::string>> entity(const char* function, PyObject* actor, PyObject* key) {
  auto a = str_argument(function, "actor", actor);
  if (!a) return std::nullopt;
  auto k = str_argument(function, "key", key);
  if (!k) return std::nullopt;
  return std::pair(std::move(*a), std::move(*k));
}

PyObject* new_(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "SQL() takes no keyword arguments");
    return nullptr;
  }
  PyObject* url = nullptr;
  if (!PyArg_UnpackTuple(args, "SQL", 1, 1, &url)) return nullptr;
  auto u = str_argument("SQL", "url", url);
  if (!u) return nullptr;
  return body::make<Record>(reinterpret_cast<PyObject*>(cls), std::move(*u)).release();
}

void dealloc(PyObject* self) {
  // Going away while open lets go without a close: the tasks under way keep what they use.
  std::optional<Open> open;
  std::optional<Opening> opening;
  {
    auto held = record_of(self).held->lock();
    open = std::exchange(held->open, std::nullopt);
    opening = std::exchange(held->opening, std::nullopt);
  }
  let_go(open);
  let_go(opening);
  body::dealloc<Record>(self);
}

const char* refusal(const Held& held) {
  if (held.open) return kAlreadyOpen;
  if (held.opening) return kOpening;
  return nullptr;
}

PyObject* aenter(PyObject* self, PyObject*) {
  Record& r = record_of(self);
  if (const char* refused = refusal(*r.held->lock())) return refuse(refused);
  Object loop = inbox::current_loop();
  if (!loop) return nullptr;
  Object future = call_method(loop.get(), "create_future");
  if (!future) return nullptr;
  auto channel = inbox::Inbox::open(loop.get());
  if (!channel) return nullptr;
  auto started = exec::Threads::start(1);
  if (!started) return refuse(started.error().c_str());
  std::shared_ptr<exec::Threads> threads = std::move(*started);
  // Checked again: the Python calls above may have let another thread in to enter meanwhile.
  std::uint64_t number = 0;
  const char* refused = nullptr;
  {
    auto held = r.held->lock();
    refused = refusal(*held);
    if (!refused) {
      number = ++held->enterings;
      held->opening = Opening{number, threads, channel->bell(), loop};
    }
  }
  if (refused) {
    let_go(nullptr, std::move(threads), nullptr);
    return refuse(refused);
  }
  // An entering whose awaiting task gave up is no longer under way, even when its loop ends
  // before the open does: the next entering may start at once.
  Raised added = callback::when_done(future.get(), [self = Object::borrow(self), number](Token, PyObject* f) -> Raised {
    Object cancelled = call_method(f, "cancelled");
    if (!cancelled) return caught();
    if (cancelled.get() != Py_True) return std::nullopt;
    std::optional<Opening> given_up;
    {
      auto held = record_of(self.get()).held->lock();
      if (held->opening && held->opening->number == number) given_up = std::exchange(held->opening, std::nullopt);
    }
    let_go(given_up);
    return std::nullopt;
  });
  if (added) {
    std::optional<Opening> undone;
    {
      auto held = r.held->lock();
      if (held->opening && held->opening->number == number) undone = std::exchange(held->opening, std::nullopt);
    }
    let_go(undone);
    let_go(nullptr, std::move(threads), nullptr);
    return rethrow(std::move(*added));
  }
  exec::spawn(*threads, opening(r.url, threads, channel->bell(), Carried(Object::borrow(self)), Carried(future), number));
  let_go(nullptr, std::move(threads), nullptr);
  return awaited::make(std::move(future)).release();
}

PyObject* aexit(PyObject* self, PyObject*) {
  Object loop = inbox::current_loop();
  if (!loop) return nullptr;
  Object future = call_method(loop.get(), "create_future");
  if (!future) return nullptr;
  std::optional<Open> taken;
  bool other = false;
  {
    auto held = record_of(self).held->lock();
    if (held->open) {
      // The close completion runs on the entered loop and sets this future: a future of
      // another loop must not be set from there.
      other = held->open->loop.get() != loop.get();
      if (!other) {
        Open& open = *held->open;
        exec::spawn(*open.threads, closing(open.store, open.threads, open.bell, Carried(future)));
        taken = std::exchange(held->open, std::nullopt);
      }
    }
  }
  if (other) return refuse(kOtherLoop);
  if (!taken) {
    if (!call_method(future.get(), "set_result", Py_None)) return nullptr;
  } else {
    let_go(taken);
  }
  return awaited::make(std::move(future)).release();
}

// Hands the call to the store, from the loop the store was entered on.
PyObject* perform(PyObject* self, Request request) {
  Record& r = record_of(self);
  Object entered_on;
  {
    auto held = r.held->lock();
    if (held->open) entered_on = held->open->loop;
  }
  if (!entered_on) return refuse(kNotOpen);
  Object loop = inbox::current_loop();
  if (!loop) return nullptr;
  if (loop.get() != entered_on.get()) return refuse(kOtherLoop);
  Object future = call_method(loop.get(), "create_future");
  if (!future) return nullptr;
  bool spawned = false;
  std::shared_ptr<store::Sql> sql;
  std::shared_ptr<inbox::Bell> bell;
  {
    auto held = r.held->lock();
    if (held->open && held->open->loop.get() == loop.get()) {
      Open& open = *held->open;
      if (auto* load = std::get_if<Load>(&request)) {
        // The open state's own handle keeps the runtime up while the task is handed to it.
        exec::spawn(*open.threads, loading(std::move(*load), open.store, open.threads, open.bell, Carried(future)));
        spawned = true;
      } else {
        sql = open.store;
        bell = open.bell;
      }
    }
  }
  if (sql) {
    writing(*sql, std::move(request), std::move(bell), Carried(future));
  } else if (!spawned) {
    return refuse(kNotOpen);
  }
  return awaited::make(std::move(future)).release();
}

PyObject* load(PyObject* self, PyObject* args) {
  PyObject *actor, *key;
  if (!PyArg_UnpackTuple(args, "load", 2, 2, &actor, &key)) return nullptr;
  auto named = entity("load", actor, key);
  if (!named) return nullptr;
  return perform(self, Load{std::move(named->first), std::move(named->second)});
}

PyObject* save(PyObject* self, PyObject* args) {
  PyObject *actor, *key, *version, *state;
  if (!PyArg_UnpackTuple(args, "save", 4, 4, &actor, &key, &version, &state)) return nullptr;
  auto named = entity("save", actor, key);
  if (!named) return nullptr;
  auto v = bytes_argument("save", "version", version);
  if (!v) return nullptr;
  // The system reads back only versions of its own form: a record saved with another would stop
  // its key from loading.
  if (v->size() != kVersion) {
    PyErr_Format(PyExc_ValueError, "save() argument 'version' must be %zu bytes long, not %zu", kVersion, v->size());
    return nullptr;
  }
  std::optional<core::Bytes> s;
  if (state != Py_None) {
    if (!argument("save", "state", state, PyBytes_Check(state), "bytes or None")) return nullptr;
    s = bytes_argument("save", "state", state);
    if (!s) return nullptr;
  }
  return perform(self, Save{std::move(named->first), std::move(named->second), std::move(*v), std::move(s)});
}

PyObject* drop(PyObject* self, PyObject* args) {
  PyObject *actor, *key, *version;
  if (!PyArg_UnpackTuple(args, "drop", 3, 3, &actor, &key, &version)) return nullptr;
  auto named = entity("drop", actor, key);
  if (!named) return nullptr;
  auto v = bytes_argument("drop", "version", version);
  if (!v) return nullptr;
  return perform(self, Drop{std::move(named->first), std::move(named->second), std::move(*v)});
}

PyMethodDef methods[] = {
    {"__aenter__", aenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", aexit, METH_VARARGS, "__aexit__($self, *_exc)\n--\n\n"},
    {"load", load, METH_VARARGS,
     "load($self, actor, key, /)\n--\n\nThe record of `(actor, key)` as `(version, state)`, or `None` when there is "
     "none."},
    {"save", save, METH_VARARGS,
     "save($self, actor, key, version, state, /)\n--\n\nKeep `(version, state)` as the record of `(actor, key)`, "
     "unless its record has a greater version."},
    {"drop", drop, METH_VARARGS,
     "drop($self, actor, key, version, /)\n--\n\nForget the record of `(actor, key)` if its version is not greater "
     "than `version`."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "SQL(url, /)\n--\n\n"
    "`vorel.Store` over a SQL database: PostgreSQL, MySQL, MariaDB, SQLite, and the databases that speak the protocol "
    "of\none of them.\n\n"
    "The records are the rows of one table, `vorel_records`, which the store makes when the database has none. A row "
    "is\nfound by a digest of its actor and its key, so no collation, limit on the length of a key or reserved word of "
    "the\ndatabase changes which row a key has. A save keeps its record only when its version is greater than the "
    "version of\nthe record kept, compared as bytes.\n\n"
    "The store is used inside `async with`, which connects on entering and closes the connections on leaving, once "
    "the\ncalls under way are done. The calls run on a thread of the store, and each answers on the event loop the "
    "store was\nentered on. The nodes of a cluster call it from their own threads, without the event loop.\n\n"
    "Entering raises `ValueError` for a URL that names no database the store knows, and `ConnectionError` when the\n"
    "database cannot be reached or refuses the table. A call that fails raises `Unavailable`, and one made outside\n"
    "`async with` raises `RuntimeError`.\n\n"
    "Parameters\n----------\nurl\n"
    "    The database, named by the scheme of its driver: `postgres://user:password@host:5432/name` for PostgreSQL,\n"
    "    `mysql://user:password@host:3306/name` for MySQL and MariaDB, and `sqlite:///path/to/records.db?mode=rwc`\n"
    "    for SQLite, where mode=rwc is for a file made when it does not exist. Not the in-memory `sqlite::memory:`:\n"
    "    each connection of the store would open a database of its own.";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(new_)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"vorel._vorel.SQL", sizeof(body::Of<Record>), 0, Py_TPFLAGS_DEFAULT, slots};

Once cell;

}  // namespace

PyObject* type() {
  return cell.get([] { return PyType_FromSpec(&spec); });
}

Object record(const std::optional<store::Record>& found) {
  if (!found) return Object::borrow(Py_None);
  Object version = bytes_of(found->version);
  if (!version) return version;
  Object state = found->state ? bytes_of(*found->state) : Object::borrow(Py_None);
  if (!state) return state;
  return Object::steal(PyTuple_Pack(2, version.get(), state.get()));
}

class Carrier {
 public:
  explicit Carrier(std::shared_ptr<Shared> held) : held(std::move(held)) {}
  const std::shared_ptr<Shared> held;
};

std::shared_ptr<Carrier> carrier(PyObject* object) {
  PyObject* cls = type();
  if (cls == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const int is = PyObject_IsInstance(object, cls);
  if (is < 0) PyErr_Clear();
  return is == 1 ? std::make_shared<Carrier>(record_of(object).held) : nullptr;
}

void carry(const Carrier& carrier, const vorel::node::Node& node, vorel::node::replication::service::Storing request) {
  std::shared_ptr<store::Sql> sql;
  std::shared_ptr<exec::Threads> threads;
  {
    auto held = carrier.held->lock();
    if (held->open) {
      sql = held->open->store;
      threads = held->open->threads;
    }
  }
  if (!sql) return store::answer(node, request.request, std::unexpected(std::string(kNotOpen)));
  // The task holds a runtime handle of its own, so the last one goes on the store's worker or
  // here, where no interpreter lock is held.
  exec::spawn(*threads, store::carry(std::move(request), std::move(sql), threads, node));
}

}  // namespace vorel::py::stores
