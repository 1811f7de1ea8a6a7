/*
 * Gives a link neutral default values, ties links into a tree and prints the data of one link. The
 * tree is a first-child pointer plus a sibling chain, with parent as the way back. A link owns
 * what addChild hangs below it, so deleting the root deletes the whole tree.
 */
#include <hrpModel/Link.h>

#include <cfloat>
#include <ostream>

namespace hrp {

Link::Link()
    : index(-1), jointId(-1), jointType(FIXED_JOINT),
      parent(nullptr), sibling(nullptr), child(nullptr), body(nullptr),
      p(Vector3::Zero()), R(Matrix33::Identity()),
      v(Vector3::Zero()), w(Vector3::Zero()), dv(Vector3::Zero()), dw(Vector3::Zero()),
      q(0.0), dq(0.0), ddq(0.0), u(0.0),
      a(Vector3::Zero()), d(Vector3::Zero()), b(Vector3::Zero()), Rs(Matrix33::Identity()),
      m(0.0), c(Vector3::Zero()), I(Matrix33::Zero()),
      ulimit(DBL_MAX), llimit(-DBL_MAX), uvlimit(DBL_MAX), lvlimit(-DBL_MAX), climit(DBL_MAX),
      isCrawler(false), Ir(0.0), gearRatio(1.0), rotorResistor(0.0), torqueConst(1.0), encoderPulse(1.0)
{
}

Link::~Link()
{
    Link* l = child;
    while (l) {
        // sibling must be read before the delete. The destructor of l removes its own subtree in
        // the same way.
        Link* next = l->sibling;
        delete l;
        l = next;
    }
}

void Link::addChild(Link* link)
{
    link->parent = this;
    // The new link becomes the end of the chain; appending there keeps children in the order they
    // were added.
    link->sibling = nullptr;
    if (!child) {
        child = link;
        return;
    }
    Link* last = child;
    while (last->sibling) {
        last = last->sibling;
    }
    last->sibling = link;
}

std::ostream& operator<<(std::ostream& os, const Link& link)
{
    static const char* const typeNames[] = { "fixed", "free", "rotate", "slide" };
    // The enum value is the index into typeNames; anything outside 0 to 3 prints as a question
    // mark.
    const int type = static_cast<int>(link.jointType);
    os << "Link " << link.name << " index " << link.index << " jointId " << link.jointId
       << " jointType " << ((type >= 0 && type < 4) ? typeNames[type] : "?") << '\n'
       << "  parent " << (link.parent ? link.parent->name : std::string("(none)")) << '\n'
       << "  b " << link.b.transpose() << "  a " << link.a.transpose() << "  d " << link.d.transpose()
       << '\n'
       << "  q " << link.q << "  limits [" << link.llimit << ", " << link.ulimit << "]  velocity limits ["
       << link.lvlimit << ", " << link.uvlimit << "]\n"
       << "  m " << link.m << "  c " << link.c.transpose() << '\n'
       << "  p " << link.p.transpose() << '\n';
    return os;
}

} // namespace hrp
