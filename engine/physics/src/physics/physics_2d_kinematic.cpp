// Contacts of kinematic bodies with static and other kinematic bodies.
//
// Box2D 2.4.1 makes a contact only when one of the two bodies is dynamic, so
// a kinematic object (a moving platform, a character controller that pushes
// itself out of walls) never hears of the walls and tiles it overlaps. After
// each step this pass finds those pairs itself and reports them as the
// contact listener reports solved contacts: the collision, then each point,
// with impulse 0 (nothing is solved, nothing is pushed) and the masses of
// kinematic and static bodies, 0. No Box2D contact is made.
//
// Pairs are found as Box2D finds its own: the broad-phase proxies whose fat
// boxes overlap a kinematic fixture child's box, one contact per pair of
// children, the same body, joint and contact-filter rules, the manifold from
// Box2D's own collide routine for the two shape types with fixture A chosen
// as its contact registry chooses it. A sleeping kinematic body is looked at
// like an awake one. Sensor fixtures take no part: triggers are dynamic
// bodies and meet everything through Box2D's own contacts.
//
// A step reports its pairs in a fixed order: kinematic bodies as the world
// lists them, their fixtures and children in order, the other children by
// proxy id, which stays with a proxy while it lives. Of two kinematic
// children the one with the lower proxy id reports the pair.
#include "physics_2d_private.h"

namespace qePhysics
{
    static const uint32_t MIN_SCRATCH = 16;

    // Box2D's registry orders a pair's fixtures by shape: an edge or chain
    // child before a polygon or a circle, a polygon before a circle. Two
    // edge-like shapes never make a contact.
    static int32 RegistryRank(b2Shape::Type type)
    {
        switch (type)
        {
        case b2Shape::e_circle:  return 0;
        case b2Shape::e_polygon: return 1;
        default:                 return 2;   // edge, chain
        }
    }

    // The manifold of fixture A's child against fixture B, A and B in
    // registry order.
    static void Collide(b2Manifold* manifold, const b2Fixture* a, int32 child_a, const b2Fixture* b)
    {
        const b2Shape* shape_a = a->GetShape();
        const b2Shape* shape_b = b->GetShape();
        const b2Transform& xf_a = a->GetBody()->GetTransform();
        const b2Transform& xf_b = b->GetBody()->GetTransform();
        bool circle_b = shape_b->GetType() == b2Shape::e_circle;
        b2EdgeShape chain_edge;
        const b2EdgeShape* edge = 0;
        switch (shape_a->GetType())
        {
        case b2Shape::e_circle:
            b2CollideCircles(manifold, (const b2CircleShape*)shape_a, xf_a, (const b2CircleShape*)shape_b, xf_b);
            return;
        case b2Shape::e_polygon:
            if (circle_b)
                b2CollidePolygonAndCircle(manifold, (const b2PolygonShape*)shape_a, xf_a, (const b2CircleShape*)shape_b, xf_b);
            else
                b2CollidePolygons(manifold, (const b2PolygonShape*)shape_a, xf_a, (const b2PolygonShape*)shape_b, xf_b);
            return;
        case b2Shape::e_chain:
            ((const b2ChainShape*)shape_a)->GetChildEdge(&chain_edge, child_a);
            edge = &chain_edge;
            break;
        default:
            edge = (const b2EdgeShape*)shape_a;
            break;
        }
        if (circle_b)
            b2CollideEdgeAndCircle(manifold, edge, xf_a, (const b2CircleShape*)shape_b, xf_b);
        else
            b2CollideEdgeAndPolygon(manifold, edge, xf_a, (const b2PolygonShape*)shape_b, xf_b);
    }

    // A joint that does not collide its bodies keeps them apart.
    static bool JointsLetCollide(const b2Body* body, const b2Body* other)
    {
        for (const b2JointEdge* edge = body->GetJointList(); edge; edge = edge->next)
        {
            if (edge->other == other && !edge->joint->GetCollideConnected())
                return false;
        }
        return true;
    }

    struct ProxyCollector
    {
        qeArray<int32>* m_Hits;

        bool QueryCallback(int32 proxy_id)
        {
            m_Hits->GrowFor(1, MIN_SCRATCH, 0xFFFFFFFF);
            m_Hits->Push(proxy_id);
            return true;
        }
    };

    struct PairSide
    {
        b2Fixture* m_Fixture;
        int32      m_Child;
        int32      m_Proxy;
    };

    // Keeps the pair of a kinematic child and a proxy it overlaps when Box2D
    // would make a contact of it and the two touch.
    static void AddPair(World2D* world, b2ContactFilter* filter, const PairSide& own, const PairSide& other)
    {
        b2Fixture* own_fixture = own.m_Fixture;
        b2Fixture* other_fixture = other.m_Fixture;
        const b2Body* body = own_fixture->GetBody();
        const b2Body* other_body = other_fixture->GetBody();
        if (other_body == body || other_body->GetType() == b2_dynamicBody || other_fixture->IsSensor())
            return;
        // Of two kinematic children, the one with the lower proxy keeps the pair.
        if (other_body->GetType() == b2_kinematicBody && !(own.m_Proxy < other.m_Proxy))
            return;
        int32 own_rank = RegistryRank(own_fixture->GetType());
        int32 other_rank = RegistryRank(other_fixture->GetType());
        if (own_rank == 2 && other_rank == 2)
            return;
        if (!JointsLetCollide(body, other_body) || (filter && !filter->ShouldCollide(own_fixture, other_fixture)))
            return;
        bool own_first = own_rank != other_rank ? own_rank > other_rank : own.m_Proxy < other.m_Proxy;
        const PairSide& a = own_first ? own : other;
        const PairSide& b = own_first ? other : own;
        b2Manifold manifold;
        Collide(&manifold, a.m_Fixture, a.m_Child, b.m_Fixture);
        if (manifold.pointCount <= 0)
            return;
        b2WorldManifold world_manifold;
        world_manifold.Initialize(&manifold, a.m_Fixture->GetBody()->GetTransform(), a.m_Fixture->GetShape()->m_radius,
                                  b.m_Fixture->GetBody()->GetTransform(), b.m_Fixture->GetShape()->m_radius);
        qeArray<ContactReport2D>& contacts = world->m_KinematicContacts;
        contacts.GrowFor(1, MIN_SCRATCH, 0xFFFFFFFF);
        contacts.SetSize(contacts.Size() + 1);
        FillContactReport2D(&contacts.Back(), a.m_Fixture, b.m_Fixture, &world_manifold, manifold.pointCount);
    }

    static void FindPairs(World2D* world, const b2BroadPhase& broad_phase, b2ContactFilter* filter, b2Fixture* fixture,
                          int32 child)
    {
        qeArray<int32>& hits = world->m_KinematicHits;
        hits.SetSize(0);
        ProxyCollector collector = {&hits};
        broad_phase.Query(&collector, fixture->GetAABB(child));
        // By proxy id: a child's pairs are reported in that order, which the
        // tree's reshuffling of moved proxies does not change. A handful each.
        int32* ids = hits.Begin();
        uint32_t count = hits.Size();
        for (uint32_t i = 1; i < count; ++i)
        {
            int32 id = ids[i];
            uint32_t j = i;
            for (; j > 0 && ids[j - 1] > id; --j)
                ids[j] = ids[j - 1];
            ids[j] = id;
        }
        // The child's own proxy overlaps its own box.
        PairSide own = {fixture, child, -1};
        for (uint32_t i = 0; i < count && own.m_Proxy < 0; ++i)
        {
            const b2FixtureProxy* proxy = (const b2FixtureProxy*)broad_phase.GetUserData(ids[i]);
            if (proxy->fixture == fixture && proxy->childIndex == child)
                own.m_Proxy = ids[i];
        }
        if (own.m_Proxy < 0)
            return;
        for (uint32_t i = 0; i < count; ++i)
        {
            const b2FixtureProxy* proxy = (const b2FixtureProxy*)broad_phase.GetUserData(ids[i]);
            PairSide other = {proxy->fixture, proxy->childIndex, ids[i]};
            AddPair(world, filter, own, other);
        }
    }

    void ReportKinematicContacts2D(World2D* world, const StepCallbacks& step)
    {
        // Nothing is solved, so the largest impulse is 0: any limit above it
        // drops every pair.
        const Context2D* context = world->m_Context;
        if ((!step.m_CollisionCallback && !step.m_ContactPointCallback) || context->m_ContactImpulseLimit > 0.0f)
            return;
        const b2ContactManager& manager = world->m_World.GetContactManager();
        qeArray<ContactReport2D>& contacts = world->m_KinematicContacts;
        contacts.SetSize(0);
        for (b2Body* body = world->m_World.GetBodyList(); body; body = body->GetNext())
        {
            if (body->GetType() != b2_kinematicBody || !body->IsEnabled())
                continue;
            for (b2Fixture* fixture = body->GetFixtureList(); fixture; fixture = fixture->GetNext())
            {
                if (fixture->IsSensor())
                    continue;
                int32 children = fixture->GetShape()->GetChildCount();
                for (int32 child = 0; child < children; ++child)
                    FindPairs(world, manager.m_broadPhase, manager.m_contactFilter, fixture, child);
            }
        }
        // Every value was read above: the callbacks may change the world.
        for (const ContactReport2D& contact : contacts)
            ReportContact2D(context, step, contact);
    }
}
