// The recognition service of the recognition stand-ins: holds the model
// id of the marker looked for. Calls arrive on broker threads while the
// component's execution context reads the id, hence the atomic.
#pragma once

#include "RecognitionService.hh"

#include <atomic>

class RecognitionServiceSVC_impl : public virtual POA_RecognitionService,
                                   public virtual PortableServer::RefCountServantBase
{
 public:
  explicit RecognitionServiceSVC_impl(int model_id) : m_model_id(model_id) {}

  CORBA::Long getModelID() override { return m_model_id.load(); }
  // Any id is taken; one outside the scene's ids selects no marker to go first.
  void setModelID(CORBA::Long id) override { m_model_id.store(id); }

  int modelId() const { return m_model_id.load(); }

 private:
  std::atomic<int> m_model_id;
};
